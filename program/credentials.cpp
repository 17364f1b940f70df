/*
 * Reads the key = value credentials file, notes who besides the owner may read it, and picks out
 * and checks the connection settings. read_credentials_file judges and reads the file through one
 * descriptor, checks the encoding and passes the text to CredentialsFile::parse; credentials_of
 * then takes the required and optional keys from the result. Version and port stay text until
 * credentials_version and credentials_port are called, so a bad one raises an error only in a
 * program that uses it.
 */
#include "program/credentials.hpp"

#include <fcntl.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <system_error>

#include "program/text.hpp"
#include "tuya/codec/literal.hpp"

namespace dustel::program {
namespace {

bool exists(const std::string& path) {
    // A path that cannot be looked at counts as absent, whatever the reason.
    struct stat info {};
    // c_str() is read up to the first NUL, so a path with one inside would make stat look at a
    // different, shorter path.
    return path.find('\0') == std::string::npos && ::stat(path.c_str(), &info) == 0;
}

[[noreturn]] void throw_errno(int error, const std::string& path) {
    throw std::system_error(error, std::generic_category(), path);
}

struct Readers {
    bool group = false;
    bool others = false;
    // Set once a list of the known version has been read; who_else_reads then mentions the list,
    // since the mode alone no longer explains who may read.
    bool access_list = false;
};

// Works from the last byte to the first, so the bytes 04 00 give 4 whatever the byte order of the
// machine.
std::uint32_t little_endian(const unsigned char* bytes, std::size_t size) {
    std::uint32_t value = 0;
    for (std::size_t i = size; i-- > 0;) value = (value << 8) | bytes[i];
    return value;
}

// Who besides the owner may read the file open at `fd`. With an access list, the mode's group
// bits are the list's mask, which a named user alone sets: the owning group's own entry and the
// named groups' decide, each as far as the mask lets them.
Readers readers_of(int fd) {
    Readers readers;
    struct stat info {};
    if (::fstat(fd, &info) != 0) return readers;
    readers.others = (info.st_mode & S_IROTH) != 0;
    readers.group = (info.st_mode & S_IRGRP) != 0;
    std::array<unsigned char, 4096> list{};
    const ssize_t size = ::fgetxattr(fd, "system.posix_acl_access", list.data(), list.size());
    constexpr std::size_t HEADER = sizeof(posix_acl_xattr_header);
    constexpr std::size_t ENTRY = sizeof(posix_acl_xattr_entry);
    // fgetxattr returns -1 on failure. HEADER is cast to the signed type because in an unsigned
    // comparison -1 would become a huge number and pass as a long enough list.
    if (size < static_cast<ssize_t>(HEADER) ||
        little_endian(list.data(), 4) != POSIX_ACL_XATTR_VERSION)
        return readers;  // none (or one this reading does not know: the mode decides)
    readers.access_list = true;
    bool group_read = false;
    // A list without a mask entry restricts nothing, so reading starts out as allowed.
    unsigned mask = ACL_READ;
    for (std::size_t at = HEADER; at + ENTRY <= static_cast<std::size_t>(size); at += ENTRY) {
        const auto tag = little_endian(list.data() + at, 2);
        const auto permissions = little_endian(list.data() + at + 2, 2);
        if (tag == ACL_MASK)
            mask = permissions;
        else if ((tag == ACL_GROUP_OBJ || tag == ACL_GROUP) && (permissions & ACL_READ) != 0)
            group_read = true;
    }
    // The mask is applied after the loop, so the order of the entries does not matter. If a named
    // user has read access and the owning group has none, the mask is 4 and the mode can show
    // 0640, yet group_read stays false and so does the result.
    readers.group = group_read && (mask & ACL_READ) != 0;
    return readers;
}

std::optional<std::string> who_else_reads(int fd) {
    const Readers readers = readers_of(fd);
    if (!readers.group && !readers.others) return std::nullopt;
    std::string who = readers.group && readers.others ? "its group and every user"
                      : readers.group                 ? "its group"
                                                      : "every user";
    struct stat info {};
    ::fstat(fd, &info);
    char mode[8];
    // The mask 07777 drops the file type bits: a regular file's 0100644 is printed as 0644.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return who + " (mode " + mode + (readers.access_list ? ", with an access list)" : ")");
}

// What one opening of the file yields: its bytes and, from the same descriptor, the words for who
// else may read it.
struct FileRead {
    std::string content;
    std::optional<std::string> open_to_others;
};

FileRead read_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw_errno(errno, path);
    // The file read is the file judged: no other may take its place in between.
    std::optional<std::string> open_to_others = who_else_reads(fd);
    std::string content;
    std::array<char, 4096> buffer{};
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        // A signal may interrupt the read before any data has come; it is simply tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // close may overwrite errno, so the error of the read is kept before the descriptor is
            // released.
            const int error = errno;
            ::close(fd);
            throw_errno(error, path);
        }
        if (n == 0) break;
        content.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return {std::move(content), std::move(open_to_others)};
}

bool valid_utf8(std::string_view bytes) {
    for (std::size_t pos = 0; pos < bytes.size();) {
        // The loop has no step of its own: next_code_point moves pos on.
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
        // A "\r\n" pair counts as one line break: in "a\r\nb" stop is 1 and start becomes 3. After
        // a last line without a break, stop equals all.size(), which compare accepts, and start
        // passes the end and stops the loop.
        start = stop + (all.compare(stop, 2, "\r\n") == 0 ? 2 : 1);

        if (line.empty() || line.front() == '#') continue;
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        // Only the first '=' separates, so "k = a=b" gives k the value "a=b". A key with nothing
        // after its '=' is stored with an empty value, which value() tells apart from an absent
        // key.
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
    FileRead read = read_file(path);
    if (!valid_utf8(read.content)) {
        throw std::system_error(std::make_error_code(std::errc::illegal_byte_sequence), path);
    }
    CredentialsFile file = CredentialsFile::parse(read.content);
    // parse sees only text and cannot know the file's permissions, so the finding is added here.
    file.open_to_others_ = std::move(read.open_to_others);
    return file;
}

Credentials credentials_of(const CredentialsFile& file) {
    auto device_id = file.value("device_id");
    auto ip = file.value("ip");
    auto local_code = file.value("local_code");
    // All three keys are looked up before anything is thrown, so the error names every missing
    // one. The check also guarantees that the dereferences below have a value; an empty value
    // counts as present.
    if (const std::string missing = missing_names(!device_id, !ip, !local_code); !missing.empty())
        throw MissingConfigKeys(missing);
    return Credentials{std::move(*device_id), std::move(*ip),     std::move(*local_code),
                       file.value("version"), file.value("port"), file.value("control_socket"),
                       file.open_to_others()};
}

Credentials parse_dustel_config(const std::string& path) {
    return credentials_of(read_credentials_file(path));
}

std::string open_credentials_text(std::string_view path, std::string_view who) {
    return "the credentials file " + std::string(path) + " may be read by " + std::string(who) +
           "; chmod 600 " + std::string(path);
}

std::string missing_names(bool device_id, bool ip, bool local_code) {
    std::string names;
    for (const auto& [name, missing] : {std::pair{"device_id", device_id}, std::pair{"ip", ip},
                                        std::pair{"local_code", local_code}}) {
        if (!missing) continue;
        // The separator goes before each name but the first one listed: with only device_id and
        // local_code missing, the result is "device_id, local_code".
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
    // from_chars stops at the first character that is not a digit, so "80x" yields 80 with end
    // short of the text and is refused. A sign or leading space is refused too, and a number too
    // large for unsigned sets ec. Leading zeros pass: "0080" is 80.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 1 ||
        value > 65535)
        return std::nullopt;
    // The range check above ensures that the cast loses nothing.
    return static_cast<std::uint16_t>(value);
}

}  // namespace dustel::program
