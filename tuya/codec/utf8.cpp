/*
 * Finds the first byte at which text stops being strict UTF-8 and words the error. decode_utf8
 * makes the decision; describe only explains a failure already found.
 */
#include "tuya/codec/utf8.hpp"

#include <fmt/core.h>

#include <cstdint>
#include <cstring>

namespace tuya {
namespace {

// The length a lead byte announces, 0 for a byte that starts no sequence.
std::size_t announced_length(unsigned char lead) {
    // C0 and C1 could start only overlong forms, and bytes above F4 only values beyond U+10FFFF,
    // so both count as invalid starts.
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

std::string describe(std::string_view data, std::size_t position) {
    const auto lead = static_cast<unsigned char>(data[position]);
    const std::size_t length = announced_length(lead);
    // The size is tested before the continuation bytes are blamed: E2 announces 3, so E2 82 at the
    // end of the data is an unexpected end.
    const char* reason = length == 0                       ? "invalid start byte"
                         : position + length > data.size() ? "unexpected end of data"
                                                           : "invalid continuation byte";
    return fmt::format("'utf-8' codec can't decode byte 0x{:02x} in position {}: {}", lead,
                       position, reason);
}

}  // namespace

std::optional<std::string> utf8_error(std::string_view data) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    const std::size_t size = data.size();
    std::size_t i = 0;
    while (i < size) {
        // Payloads are mostly ASCII: skip eight such bytes at a time.
        while (i + 8 <= size) {
            std::uint64_t chunk;
            std::memcpy(&chunk, bytes + i, 8);
            // The mask tests the top bit of all eight bytes, so byte order does not matter.
            if (chunk & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i >= size) break;
        if (bytes[i] < 0x80) {
            ++i;
            continue;
        }
        const Utf8Sequence sequence = decode_utf8(data.substr(i));
        // Length 0 has to end the scan, as adding it would never advance `i`.
        if (sequence.length == 0) return describe(data, i);
        i += sequence.length;
    }
    return std::nullopt;
}

}  // namespace tuya
