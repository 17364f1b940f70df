#pragma once
// CRC-32 of IEEE 802.3 (zlib's), which every frame carries in its trailer.
#include <array>
#include <cstdint>
#include <string_view>

namespace tuya {

inline constexpr std::array<std::uint32_t, 256> CRC_32_TABLE = [] {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t value = i;
        for (int bit = 0; bit < 8; ++bit) value = (value >> 1) ^ ((value & 1) ? 0xEDB88320u : 0u);
        table[i] = value;
    }
    return table;
}();

std::uint32_t crc(std::string_view data);

}  // namespace tuya
