#pragma once
// Tests on eight bytes at once, loaded into one 64-bit word: payload texts are mostly long runs
// of plain characters, and checking them a block at a time is several times faster.
#include <cstdint>

namespace tuya {

inline constexpr std::uint64_t EACH_BYTE = 0x0101010101010101;
inline constexpr std::uint64_t HIGH_BITS = 0x8080808080808080;

/// The high bit of each byte below `bound` (at most 0x80). A borrow may also mark bytes above
/// a marked one, never below it: the lowest mark is exact, in the word's lowest byte first.
inline std::uint64_t bytes_below(std::uint64_t x, unsigned char bound) {
    return (x - bound * EACH_BYTE) & ~x & HIGH_BITS;
}

/// The high bit of each byte equal to `c`, with the same caveat.
inline std::uint64_t bytes_equal(std::uint64_t x, unsigned char c) {
    return bytes_below(x ^ (c * EACH_BYTE), 1);
}

}  // namespace tuya
