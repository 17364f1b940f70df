#include "program/credentials.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <system_error>

#include "program/text.hpp"
#include "tuya/codec/literal.hpp"

namespace dustel::program {
namespace {

bool exists(const std::string& path) {
    // A path that cannot be looked at counts as absent, whatever the reason.
    struct stat info {};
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
        if (!text::next_code_point(bytes, pos)) return false;
    }
    return true;
}

}  // namespace

CredentialsFile CredentialsFile::parse(std::string_view all) {
    CredentialsFile file;
    for (std::size_t start = 0; start < all.size();) {
        std::size_t stop = all.find_first_of("\r\n", start);
        if (stop == std::string_view::npos) stop = all.size();
        const std::string_view line = text::strip(all.substr(start, stop - start));
        start = stop + (all.compare(stop, 2, "\r\n") == 0 ? 2 : 1);

        if (line.empty() || line.front() == '#') continue;
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        file.values_.insert_or_assign(std::string(text::strip(line.substr(0, equals))),
                                      std::string(text::strip(line.substr(equals + 1))));
    }
    return file;
}

std::optional<std::string> CredentialsFile::value(std::string_view key) const {
    const auto found = values_.find(key);
    if (found == values_.end()) return std::nullopt;
    return found->second;
}

std::function<std::optional<std::string>(std::string_view key)> CredentialsFile::lookup() const {
    return [this](std::string_view key) { return value(key); };
}

CredentialsFile read_credentials_file(const std::string& path) {
    if (!exists(path)) throw ConfigFileNotFound("Config file not found at " + path);
    const std::string content = read_file(path);
    if (!valid_utf8(content)) {
        throw std::system_error(std::make_error_code(std::errc::illegal_byte_sequence), path);
    }
    return CredentialsFile::parse(content);
}

Credentials credentials_of(const CredentialsFile& file) {
    auto device_id = file.value("device_id");
    auto ip = file.value("ip");
    auto local_code = file.value("local_code");
    if (const std::string missing = missing_names(!device_id, !ip, !local_code); !missing.empty())
        throw MissingConfigKeys(missing);
    return Credentials{std::move(*device_id), std::move(*ip),     std::move(*local_code),
                       file.value("version"), file.value("port"), file.value("control_socket")};
}

Credentials parse_dustel_config(const std::string& path) {
    return credentials_of(read_credentials_file(path));
}

std::string missing_names(bool device_id, bool ip, bool local_code) {
    std::string names;
    for (const auto& [name, missing] : {std::pair{"device_id", device_id}, std::pair{"ip", ip},
                                        std::pair{"local_code", local_code}}) {
        if (!missing) continue;
        if (!names.empty()) names += ", ";
        names += name;
    }
    return names;
}

tuya::ProtocolVersion credentials_version(const Credentials& credentials) {
    if (!credentials.version) return tuya::VERSION_3_3;
    const auto version = tuya::parse_supported_version(*credentials.version);
    if (!version)
        throw BadCredential("Unknown protocol version in the credentials file: " +
                            tuya::literal_text(*credentials.version) +
                            " (allowed: " + std::string(tuya::SUPPORTED_VERSIONS) + ")");
    return *version;
}

std::uint16_t credentials_port(const Credentials& credentials, std::string_view path) {
    if (!credentials.port) return DEFAULT_PORT;
    const auto port = parse_port(*credentials.port);
    if (!port)
        throw BadCredential("port in " + std::string(path) +
                            " must be a number from 1 to 65535, not " +
                            tuya::literal_text(*credentials.port));
    return *port;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 1 ||
        value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

}  // namespace dustel::program
