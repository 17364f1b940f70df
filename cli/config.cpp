/*
 * Turns a credentials file into a Credentials value: the whole file is read into memory, checked
 * as UTF-8, then scanned line by line for the known keys. The scan keeps each value as an
 * optional, so the required keys are checked together at the end and one error can name all that
 * are missing.
 */
#include "cli/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include "cli/text.hpp"

namespace dustel::cli {
namespace {

bool exists(const std::string& path) {
    // A path that cannot be looked at counts as absent, whatever the reason.
    struct stat info {};
    // stat would stop at a NUL inside the path and look at a different, shorter one.
    return path.find('\0') == std::string::npos && ::stat(path.c_str(), &info) == 0;
}

[[noreturn]] void throw_errno(int error, const std::string& path) {
    throw std::system_error(error, std::generic_category(), path);
}

std::string read_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw_errno(errno, path);
    std::string content;
    std::array<char, 4096> buffer{};
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // close may overwrite errno, so the error of the read is saved first.
            const int error = errno;
            ::close(fd);
            throw_errno(error, path);
        }
        if (n == 0) break;
        content.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

bool valid_utf8(std::string_view bytes) {
    for (std::size_t pos = 0; pos < bytes.size();) {
        // The loop has no step of its own: next_code_point moves pos past each character.
        if (!text::next_code_point(bytes, pos)) return false;
    }
    return true;
}

}  // namespace

Credentials parse_dustel_config(const std::string& path) {
    if (!exists(path)) throw ConfigFileNotFound("Config file not found at " + path);
    const std::string content = read_file(path);
    if (!valid_utf8(content)) {
        throw std::system_error(std::make_error_code(std::errc::illegal_byte_sequence), path);
    }

    std::optional<std::string> device_id, ip, local_code, version, port, control_socket;
    const std::string_view all = content;
    for (std::size_t start = 0; start < all.size();) {
        std::size_t stop = all.find_first_of("\r\n", start);
        if (stop == std::string_view::npos) stop = all.size();
        const std::string_view line = text::strip(all.substr(start, stop - start));
        // A "\r\n" pair is skipped as one line end. After a last line without one, stop is
        // all.size(): compare sees an empty piece and start becomes size + 1, which ends the loop.
        start = stop + (all.compare(stop, 2, "\r\n") == 0 ? 2 : 1);

        if (line.empty() || line.front() == '#') continue;
        // Only the first "=" splits the line, so "a = b=c" has the value "b=c". A known key given
        // twice keeps its last value, and an unknown one is ignored.
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view key = text::strip(line.substr(0, equals));
        const std::string value{text::strip(line.substr(equals + 1))};
        if (key == "device_id") {
            device_id = value;
        } else if (key == "ip") {
            ip = value;
        } else if (key == "local_code") {
            local_code = value;
        } else if (key == "version") {
            version = value;
        } else if (key == "port") {
            port = value;
        } else if (key == "control_socket") {
            control_socket = value;
        }
    }

    std::string missing;
    const auto note = [&](const std::optional<std::string>& value, std::string_view name) {
        // Only absence counts as missing: "ip =" stores an empty string, which passes here.
        if (value) return;
        if (!missing.empty()) missing += ", ";
        missing += name;
    };
    note(device_id, "device_id");
    note(ip, "ip");
    note(local_code, "local_code");
    if (!missing.empty()) throw MissingConfigKeys(missing);
    return Credentials{std::move(*device_id), std::move(*ip),  std::move(*local_code),
                       std::move(version),    std::move(port), std::move(control_socket)};
}

}  // namespace dustel::cli
