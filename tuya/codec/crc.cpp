#include "tuya/codec/crc.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

// The register before its final inversion, after `n` more bytes.
std::uint32_t crc_tables(std::uint32_t reg, const unsigned char* p, std::size_t n) {
    const auto& t = SLICE_TABLES;
    while (n >= 8) {
        const std::uint32_t lo = reg ^ (std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 |
                                        std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24);
        reg = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
              t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
        p += 8;
        n -= 8;
    }
    // The last bytes in one step too, with the tables of their positions: lookups that do
    // not wait on each other, where a byte-wise loop waits on each one.
    std::uint32_t folded = n < 4 ? (n == 0 ? reg : reg >> (8 * n)) : 0;
    for (std::size_t j = 0; j < n; ++j) {
        const std::uint32_t carried = j < 4 ? reg >> (8 * j) : 0;
        folded ^= t[n - 1 - j][(carried ^ p[j]) & 0xFF];
    }
    return folded;
}

#if defined(__x86_64__)
// Compiled for processors with carry-less multiplication, called only where crc() found it.
#define DUSTEL_CLMUL [[gnu::target("pclmul,sse4.1")]]

DUSTEL_CLMUL __m128i load(const unsigned char* at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// x times the two halves of k, summed with the next 16 bytes.
DUSTEL_CLMUL __m128i fold(__m128i x, __m128i k, __m128i next) {
    return _mm_xor_si128(
        _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

// Carry-less multiplication folds 64 bytes per step in four independent lanes, then reduces to
// 32 bits (Gopal et al., "Fast CRC Computation for Generic Polynomials Using PCLMULQDQ", Intel
// 2009). The constants are powers of x modulo the bit-reflected polynomial, from that paper.
// A frame's CRC then costs about a fifth of the tables' time, a tenth of the frame's codec.
// Takes at least 64 bytes, a multiple of 16.
DUSTEL_CLMUL std::uint32_t crc_clmul(std::uint32_t reg, const unsigned char* p, std::size_t n) {
    __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(reg)));
    __m128i x2 = load(p + 16), x3 = load(p + 32), x4 = load(p + 48);
    p += 64;
    n -= 64;
    const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
    for (; n >= 64; p += 64, n -= 64) {
        x1 = fold(x1, k1k2, load(p));
        x2 = fold(x2, k1k2, load(p + 16));
        x3 = fold(x3, k1k2, load(p + 32));
        x4 = fold(x4, k1k2, load(p + 48));
    }
    const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
    x1 = fold(x1, k3k4, x2);
    x1 = fold(x1, k3k4, x3);
    x1 = fold(x1, k3k4, x4);
    for (; n >= 16; p += 16, n -= 16) x1 = fold(x1, k3k4, load(p));

    // 128 bits to 64, then Barrett reduction to 32.
    const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, k3k4, 0x10));
    const __m128i k5 = _mm_set_epi64x(0, 0x0163cd6124);
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), k5, 0x00),
                       _mm_srli_si128(x1, 4));
    const __m128i polynomial = _mm_set_epi64x(0x01f7011641, 0x01db710641);
    __m128i x2r = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), polynomial, 0x10);
    x2r = _mm_clmulepi64_si128(_mm_and_si128(x2r, low32), polynomial, 0x00);
    return static_cast<std::uint32_t>(_mm_extract_epi32(_mm_xor_si128(x1, x2r), 1));
}

bool has_clmul() {
    static const bool supported =
        __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return supported;
}
#undef DUSTEL_CLMUL
#endif

}  // namespace

std::uint32_t crc(std::string_view data) {
    std::uint32_t reg = 0xFFFFFFFFu;
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t n = data.size();
#if defined(__x86_64__)
    if (n >= 64 && has_clmul()) {
        const std::size_t whole = n & ~std::size_t{15};
        reg = crc_clmul(reg, p, whole);
        p += whole;
        n -= whole;
    }
#endif
    return crc_tables(reg, p, n) ^ 0xFFFFFFFFu;
}

}  // namespace tuya
