/*
 * Walks the bytes once from the front, one whole sequence per round, and stops at the first that
 * breaks the encoding. The lead byte fixes the length of its sequence and the range allowed for
 * the byte after it; the inner loop then checks the rest. The message names the lead byte and its
 * position even where a later byte is the one at fault.
 */
#include "dustel/tuya/utf8.hpp"

#include <fmt/core.h>

#include <cstdint>
#include <cstring>

namespace dustel::tuya {
namespace {

std::string describe(std::string_view data, std::size_t position, std::string_view reason) {
    return fmt::format("'utf-8' codec can't decode byte 0x{:02x} in position {}: {}",
                       static_cast<unsigned char>(data[position]), position, reason);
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
            // memcpy, since bytes + i need not be aligned for a 64-bit read. The mask tests the
            // top bit of all eight bytes, so byte order does not matter.
            std::memcpy(&chunk, bytes + i, 8);
            if (chunk & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i >= size) break;
        const unsigned char lead = bytes[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;  // allowed range of the first continuation byte
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;   // overlong
            if (lead == 0xED) high = 0x9F;  // surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;   // overlong
            if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
        } else {
            return describe(data, i, "invalid start byte");
        }
        for (std::size_t k = 1; k < length; ++k) {
            // Tested before the read, so a sequence cut short never reads past the end: for E2 82
            // alone, k = 2 reaches size and byte E2 at position 0 is reported.
            if (i + k >= size) return describe(data, i, "unexpected end of data");
            const unsigned char c = bytes[i + k];
            const bool ok = k == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
            if (!ok) return describe(data, i, "invalid continuation byte");
        }
        i += length;
    }
    return std::nullopt;
}

}  // namespace dustel::tuya
