#include <gtest/gtest.h>

#include <stdexcept>

#include "tuya/codec/base64.hpp"
#include "tuya/codec/crc.hpp"

namespace dustel::test {
using namespace ::tuya;
namespace {

TEST(Crc, MatchesZlib) {
    // python3 -c 'import zlib; print(hex(zlib.crc32(b"123456789")), zlib.crc32(b""),
    //             hex(zlib.crc32(bytes(range(256)) * 3)))'
    EXPECT_EQ(crc("123456789"), 0xCBF43926u);
    EXPECT_EQ(crc(""), 0u);
    std::string all;
    for (int round = 0; round < 3; ++round)
        for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    EXPECT_EQ(crc(all), 0xb0c0df2au);
    // Every length around the eight-byte stride gives the byte-wise result.
    for (std::size_t n = 0; n < 20; ++n) {
        std::uint32_t reg = 0xFFFFFFFFu;
        for (std::size_t i = 0; i < n; ++i) reg = (reg >> 8) ^ CRC_32_TABLE[(reg ^ all[i]) & 0xFF];
        EXPECT_EQ(crc(std::string_view(all).substr(0, n)), reg ^ 0xFFFFFFFFu) << n;
    }
}

TEST(Crc, EveryLengthGivesTheByteWiseResult) {
    // Lengths from 64 up take the carry-less multiplication path where the processor has it:
    // one to several 64-byte folds, then 16-byte folds, then a tail of up to 15 bytes.
    std::string data;
    for (int i = 0; i < 600; ++i) data += static_cast<char>((i * 7 + 3) & 0xFF);
    for (std::size_t n = 0; n <= data.size(); ++n) {
        std::uint32_t reg = 0xFFFFFFFFu;
        for (std::size_t i = 0; i < n; ++i) reg = (reg >> 8) ^ CRC_32_TABLE[(reg ^ data[i]) & 0xFF];
        ASSERT_EQ(crc(std::string_view(data).substr(0, n)), reg ^ 0xFFFFFFFFu) << n;
    }
    // python3 -c 'import zlib; d = bytes((i * 7 + 3) & 255 for i in range(600));
    //             print([hex(zlib.crc32(d[:n])) for n in (64, 263, 600)])'
    EXPECT_EQ(crc(std::string_view(data).substr(0, 64)), 0xcbd9ecf0u);
    EXPECT_EQ(crc(std::string_view(data).substr(0, 263)), 0x4d593e27u);
    EXPECT_EQ(crc(data), 0xbbe38aa9u);
}

TEST(Crc, TableIsTheReflectedPolynomial) {
    EXPECT_EQ(CRC_32_TABLE[0], 0u);
    EXPECT_EQ(CRC_32_TABLE[1], 0x77073096u);
    EXPECT_EQ(CRC_32_TABLE[255], 0x2D02EF8Du);
}

TEST(Base64, Encode) {
    // python3 -c 'import base64; print(base64.b64encode(b"ABCD"), base64.b64encode(b"\xff\xfe"))'
    EXPECT_EQ(base64_encode(""), "");
    EXPECT_EQ(base64_encode("ABCD"), "QUJDRA==");
    EXPECT_EQ(base64_encode("\xff\xfe"), "//4=");
}

TEST(Base64, DecodesLeniently) {
    // Expected values from python3: base64.b64decode(case) (non-strict), or the binascii.Error.
    struct Case {
        std::string_view input;
        std::string_view output;
        bool fails;
    };
    const Case cases[] = {
        {"", "", false},
        {"QUJD", "ABC", false},
        {"QUI=", "AB", false},
        {"QQ==", "A", false},
        {"QUJDRA==", "ABCD", false},
        {"Q U\nJ D", "ABC", false},  // characters outside the alphabet are skipped
        {"*QUJD*", "ABC", false},
        {"QUI=QUJD", "AB", false},  // decoding ends at the first complete padding
        {"QQ==QUJD", "A", false},
        {"Q=Q==", "A", false},  // "=" before a group's second character is ignored
        {"====", "", false},
        {"QUJD=", "ABC", false},
        {"QU=J=", "AB", false},
        {"AB=C=", std::string_view("\x00\x10", 2), false},
        {"QUJDRA=\x80=", "ABCD", false},
        {"QUJ", "", true},  // incorrect padding
        {"QU", "", true},
        {"QQ=", "", true},
        {"Q", "", true},  // a final group of one character
        {"QUJDR", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.input));
        if (c.fails) {
            EXPECT_THROW(base64_decode(c.input), std::invalid_argument);
        } else {
            EXPECT_EQ(base64_decode(c.input), c.output);
        }
    }
}

}  // namespace
}  // namespace dustel::test
