/*
 * Obtains one secret from the first source that applies, in the order file, environment, prompt,
 * and returns it stripped or as a usage error. Whatever the source, the text lands in raw, and
 * stripped() copies it without its surrounding whitespace and overwrites raw. A source that was
 * chosen but fails or is empty ends the search; the next one is not tried.
 */
#include "setup/access_secret.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "program/text.hpp"
#include "setup/messages.hpp"
#include "tuya/codec/crypto.hpp"

namespace dustel::setup {
namespace {

// Takes the text by reference so that the caller's own string is overwritten once the stripped
// copy exists: "abc" with a newline after it gives "abc".
std::string stripped(std::string& text) {
    std::string out(program::text::strip(text));
    tuya::crypto::wipe(text);
    return out;
}

// Straight into the string, through no stream buffer that would keep a copy of the secret.
bool read_file(const std::string& path, std::string& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char chunk[256];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        // A signal interrupted the read before any data came; it is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // The caller builds its message from errno, which the wipe and the close may change,
            // so it is saved here and put back.
            const int error = errno;
            tuya::crypto::wipe({reinterpret_cast<std::uint8_t*>(chunk), sizeof chunk});
            ::close(fd);
            errno = error;
            return n == 0;
        }
        // A secret is a line; a file of more than 4 KiB is something else.
        if (out.size() + static_cast<std::size_t>(n) > 4096) {
            // Exactly 4096 bytes pass: sixteen full chunks fit, and one more byte makes 4097 and
            // ends here with EFBIG as the reason.
            tuya::crypto::wipe({reinterpret_cast<std::uint8_t*>(chunk), sizeof chunk});
            ::close(fd);
            errno = EFBIG;
            return false;
        }
        out.append(chunk, static_cast<std::size_t>(n));
    }
}

}  // namespace

std::optional<std::string> take_secret_from_environment() {
    const std::string name(SECRET_VARIABLE);
    char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    // Copied before the overwrite: value points into the environment itself, not at a copy.
    std::string secret(value);
    tuya::crypto::wipe({reinterpret_cast<std::uint8_t*>(value), std::strlen(value)});
    ::unsetenv(name.c_str());
    // A variable that is set but empty comes back as an empty string, not as nothing, so
    // read_access_secret reports it as empty rather than prompting.
    return secret;
}

std::variant<std::string, program::Exit> read_access_secret(const std::string& file,
                                                            const Ask& ask_hidden) {
    std::string raw;
    // Names the source for the error text at the end, which must not show the secret itself.
    std::string from;
    if (!file.empty()) {
        if (!read_file(file, raw))
            // Not named: a secret mistyped after an abbreviation of the option lands here.
            return usage_error("cannot read the file of --access-secret-file: " +
                               std::string(std::strerror(errno)));
        from = "the file of --access-secret-file";
    } else if (auto value = take_secret_from_environment()) {
        raw = std::move(*value);
        from = std::string(SECRET_VARIABLE);
    } else if (ask_hidden) {
        auto typed = ask_hidden("Access Secret of the cloud project (not shown): ");
        if (!typed) return usage_error("no Access Secret given");
        raw = std::move(*typed);
        from = "what was typed";
    } else {
        return usage_error("no Access Secret: give it in the environment variable " +
                           std::string(SECRET_VARIABLE) +
                           ", in a file with --access-secret-file FILE, or run on a terminal to "
                           "type it");
    }
    std::string secret = stripped(raw);
    if (secret.empty()) return usage_error("no Access Secret in " + from + ": it is empty");
    return secret;
}

}  // namespace dustel::setup
