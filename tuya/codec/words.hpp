#pragma once
// The 32-bit big-endian words of frame headers and trailers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tuya {

inline void append_word(std::string& out, std::uint32_t word) {
    out += static_cast<char>(word >> 24);
    out += static_cast<char>(word >> 16);
    out += static_cast<char>(word >> 8);
    out += static_cast<char>(word);
}

inline void put_word(std::string& out, std::size_t offset, std::uint32_t word) {
    out[offset] = static_cast<char>(word >> 24);
    out[offset + 1] = static_cast<char>(word >> 16);
    out[offset + 2] = static_cast<char>(word >> 8);
    out[offset + 3] = static_cast<char>(word);
}

/// The word at `offset`; the caller has checked that four bytes are there.
inline std::uint32_t read_word(std::string_view data, std::size_t offset) {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data()) + offset;
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 |
           std::uint32_t(p[3]);
}

}  // namespace tuya
