#include "tuya/codec/crc.hpp"

namespace tuya {
namespace {

// Slicing-by-8: eight tables derived from CRC_32_TABLE let the loop fold eight bytes per step,
// several times faster than the byte-wise loop on frames of a few hundred bytes.
constexpr std::array<std::array<std::uint32_t, 256>, 8> SLICE_TABLES = [] {
    std::array<std::array<std::uint32_t, 256>, 8> tables{};
    tables[0] = CRC_32_TABLE;
    for (std::size_t i = 0; i < 256; ++i) {
        for (std::size_t k = 1; k < 8; ++k) {
            const std::uint32_t previous = tables[k - 1][i];
            tables[k][i] = (previous >> 8) ^ CRC_32_TABLE[previous & 0xFF];
        }
    }
    return tables;
}();

}  // namespace

std::uint32_t crc(std::string_view data) {
    std::uint32_t reg = 0xFFFFFFFFu;
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t n = data.size();
    const auto& t = SLICE_TABLES;
    while (n >= 8) {
        const std::uint32_t lo = reg ^ (std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 |
                                        std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24);
        reg = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
              t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
        p += 8;
        n -= 8;
    }
    while (n--) reg = (reg >> 8) ^ CRC_32_TABLE[(reg ^ *p++) & 0xFF];
    return reg ^ 0xFFFFFFFFu;
}

}  // namespace tuya
