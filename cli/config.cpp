#include "cli/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

namespace dustel::cli {
namespace text {

std::optional<char32_t> next_code_point(std::string_view utf8, std::size_t& pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(utf8[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    std::size_t count = 0;
    char32_t value = 0;
    // The bounds of the second byte exclude overlong forms, surrogates and values above U+10FFFF,
    // exactly the sequences a strict decoder refuses.
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        count = 1;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        count = 2;
        value = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        count = 3;
        value = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        ++pos;
        return std::nullopt;
    }
    for (std::size_t i = 1; i <= count; ++i) {
        if (pos + i >= utf8.size()) {
            ++pos;
            return std::nullopt;
        }
        const unsigned char next = byte(pos + i);
        if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) {
            ++pos;
            return std::nullopt;
        }
        value = (value << 6) | (next & 0x3F);
    }
    pos += count + 1;
    return value;
}

bool is_whitespace(char32_t c) {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x1C:
        case 0x1D:
        case 0x1E:
        case 0x1F:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view strip(std::string_view utf8) {
    std::size_t begin = utf8.size();
    std::size_t end = 0;
    for (std::size_t pos = 0; pos < utf8.size();) {
        const std::size_t start = pos;
        const auto c = next_code_point(utf8, pos);
        if (c && is_whitespace(*c)) continue;
        begin = std::min(begin, start);
        end = pos;
    }
    return begin < end ? utf8.substr(begin, end - begin) : std::string_view{};
}

int decimal_value(char32_t c) {
    // The zero of every run of ten decimal digits in Unicode 14.0, the version Python 3.11 uses:
    //   python3 -c "import unicodedata; print([hex(c) for c in range(0x110000)
    //                if unicodedata.decimal(chr(c), -1) == 0])"
    static constexpr std::array<char32_t, 66> zeros = {
        0x30,    0x660,   0x6F0,   0x7C0,   0x966,   0x9E6,   0xA66,   0xAE6,   0xB66,   0xBE6,
        0xC66,   0xCE6,   0xD66,   0xDE6,   0xE50,   0xED0,   0xF20,   0x1040,  0x1090,  0x17E0,
        0x1810,  0x1946,  0x19D0,  0x1A80,  0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,
        0xA8D0,  0xA900,  0xA9D0,  0xA9F0,  0xAA50,  0xABF0,  0xFF10,  0x104A0, 0x10D30, 0x11066,
        0x110F0, 0x11136, 0x111D0, 0x112F0, 0x11450, 0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0,
        0x11950, 0x11C50, 0x11D50, 0x11DA0, 0x16A60, 0x16AC0, 0x16B50, 0x1D7CE, 0x1D7D8, 0x1D7E2,
        0x1D7EC, 0x1D7F6, 0x1E140, 0x1E2F0, 0x1E950, 0x1FBF0};
    const auto after = std::upper_bound(zeros.begin(), zeros.end(), c);
    if (after == zeros.begin()) return -1;
    const char32_t offset = c - *(after - 1);
    return offset < 10 ? static_cast<int>(offset) : -1;
}

std::size_t length(std::string_view utf8) {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < utf8.size(); ++count) next_code_point(utf8, pos);
    return count;
}

}  // namespace text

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

Credentials parse_dustel_config(const std::string& path) {
    if (!exists(path)) throw ConfigFileNotFound("Config file not found at " + path);
    const std::string content = read_file(path);
    if (!valid_utf8(content)) {
        throw std::system_error(std::make_error_code(std::errc::illegal_byte_sequence), path);
    }

    std::optional<std::string> device_id, ip, local_code;
    const std::string_view all = content;
    for (std::size_t start = 0; start < all.size();) {
        std::size_t stop = all.find_first_of("\r\n", start);
        if (stop == std::string_view::npos) stop = all.size();
        const std::string_view line = text::strip(all.substr(start, stop - start));
        start = stop + (all.compare(stop, 2, "\r\n") == 0 ? 2 : 1);

        if (line.empty() || line.front() == '#') continue;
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
        }
    }

    std::string missing;
    const auto note = [&](const std::optional<std::string>& value, std::string_view name) {
        if (value) return;
        if (!missing.empty()) missing += ", ";
        missing += name;
    };
    note(device_id, "device_id");
    note(ip, "ip");
    note(local_code, "local_code");
    if (!missing.empty()) throw std::invalid_argument("Missing keys in config: " + missing);
    return Credentials{std::move(*device_id), std::move(*ip), std::move(*local_code)};
}

}  // namespace dustel::cli
