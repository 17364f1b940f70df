/*
 * These tests hold TuyaCipher to fixed vectors in both payload formats: raw AES blocks for 3.3,
 * and Base64 text behind a signature for 3.1. Payloads go through encrypt, decrypt and
 * get_prefix_size_and_validate, whose result is the number of leading bytes that are not
 * ciphertext. The command number decides whether a 3.3 payload has that prefix, while 3.1 treats
 * the commands tried here alike. Bad input must end in std::invalid_argument.
 */
#include "tuya/codec/cipher.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/test_vectors.hpp"

namespace dustel::test {
using namespace ::tuya;
namespace {

using test::KEY;
using test::unhex;

// python3 (cryptography 48): aes(b"x" * 40).hex() and aes(b"y" * 32).hex(), with aes() as in
// test_vectors.hpp.
constexpr std::string_view AES_40_X =
    "a99c8f16c6760517f8ba45912276f702a99c8f16c6760517f8ba45912276f702704157712e4c838c6a3636c5250e43"
    "ee";
// 32 bytes already fill two blocks, so padding adds a whole third one, which equals
// AES_PADDING_ONLY. The first two blocks are identical because equal plaintext blocks encrypt to
// equal ciphertext.
constexpr std::string_view AES_32_Y =
    "d4aac6172305158a6fda1d3cf8721ea4d4aac6172305158a6fda1d3cf8721ea4377222e061a924c591cd9c27ea163e"
    "d4";
// A block holding only padding: aes(b"").hex() with the padder.
constexpr std::string_view AES_PADDING_ONLY = "377222e061a924c591cd9c27ea163ed4";

const ProtocolVersion V31{3, 1};

TEST(TuyaCipher, EncryptsIn33Layouts) {
    const TuyaCipher cipher(KEY, VERSION_3_3);
    const std::string set = cipher.encrypt(7, std::string(40, 'x'));
    EXPECT_EQ(set, std::string("3.3") + std::string(12, '\0') + unhex(AES_40_X));
    // 3 bytes of version text, 12 zero bytes, and 40 bytes padded to 48: 3 + 12 + 48 = 63.
    EXPECT_EQ(set.size(), 63u);
    EXPECT_EQ(cipher.encrypt(8, std::string(40, 'x')).substr(15), unhex(AES_40_X));
    EXPECT_EQ(cipher.encrypt(10, std::string(32, 'y')), unhex(AES_32_Y));  // no prefix
    EXPECT_EQ(cipher.encrypt(9, ""), "");                                  // empty stays empty
}

TEST(TuyaCipher, DecryptsIn33Layouts) {
    const TuyaCipher cipher(KEY, VERSION_3_3);
    // The 12 bytes after the version text are skipped whatever they hold.
    const std::string report = "3.3" + std::string(12, '\x7f') + unhex(AES_40_X);
    EXPECT_EQ(cipher.get_prefix_size_and_validate(8, report), 15u);
    EXPECT_EQ(cipher.decrypt(8, report), std::string(40, 'x'));
    EXPECT_EQ(cipher.decrypt(10, unhex(AES_32_Y)), std::string(32, 'y'));
    // A status reply that starts like the version text is still decrypted from its first byte.
    EXPECT_EQ(cipher.get_prefix_size_and_validate(10, report), 0u);
    // With no prefix removed, the 63 bytes are three blocks and 15 bytes over, so they cannot be
    // decrypted.
    EXPECT_THROW(cipher.decrypt(10, report), std::invalid_argument);
}

TEST(TuyaCipher, DecryptFailures) {
    const TuyaCipher cipher(KEY, VERSION_3_3);
    struct Case {
        const char* name;
        std::uint32_t command;
        std::string data;
    };
    // The plain JSON case is 18 + 14 = 32 bytes, so it passes a check for whole blocks and has to
    // fail later. The bad padding case is a valid first block that decrypts to sixteen 'y' (0x79),
    // and 0x79 is no possible padding length.
    const Case cases[] = {
        {"prefix and nothing after it", 8, "3.3" + std::string(12, '\0')},
        {"shorter than the prefix", 8, "3.3ab"},
        {"not whole blocks", 10, std::string(17, 'a')},
        {"empty", 10, ""},
        {"plain json of a block's length", 10, R"({"dps":{"1":true}})" + std::string(14, ' ')},
        {"bad padding", 10, unhex(AES_32_Y).substr(0, 16)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(cipher.decrypt(c.command, c.data), std::invalid_argument);
    }
    EXPECT_EQ(cipher.decrypt(10, unhex(AES_PADDING_ONLY)), "");
}

TEST(TuyaCipher, Below33UsesBase64AndSignature) {
    const TuyaCipher cipher(KEY, V31);
    // python3 -c 'import hashlib;
    //   print(hashlib.md5(b"data=hello||lpv=3.1||0123456789abcdef").hexdigest()[8:24])'
    EXPECT_EQ(cipher.hash("hello"), "d4c05c9ea303dda9");
    EXPECT_EQ(cipher.encrypt(7, test::SET_PLAIN), test::PAYLOAD_3_1);
    EXPECT_EQ(cipher.encrypt(10, test::SET_PLAIN), test::PAYLOAD_3_1);  // every command alike
    // 3 bytes of version text and the 16 hex digits of the signature.
    EXPECT_EQ(cipher.get_prefix_size_and_validate(7, test::PAYLOAD_3_1), 19u);
    EXPECT_EQ(cipher.decrypt(8, test::PAYLOAD_3_1), test::SET_PLAIN);
}

TEST(TuyaCipher, Below33SignatureMismatchDecryptsFromTheStart) {
    const TuyaCipher cipher(KEY, V31);
    std::string payload = cipher.encrypt(7, std::string(40, 'x'));  // 64 Base64 letters, no "="
    ASSERT_EQ(payload.size(), 3u + 16u + 64u);
    // Index 5 lies inside the signature, which takes up indexes 3 to 18; the conditional
    // guarantees that the character really changes.
    payload[5] = payload[5] == 'a' ? 'b' : 'a';
    EXPECT_EQ(cipher.get_prefix_size_and_validate(7, payload), 0u);
    // "3.1" + signature + body hold 82 alphabet letters: a final group of two fails.
    EXPECT_THROW(cipher.decrypt(7, payload), std::invalid_argument);

    std::string non_ascii = std::string(test::PAYLOAD_3_1);
    // Index 30 is past the 19-byte prefix, in the Base64 body. A byte above 0x7f there throws,
    // unlike a wrong signature, which only gives 0.
    non_ascii[30] = '\xc3';
    EXPECT_THROW(cipher.get_prefix_size_and_validate(7, non_ascii), std::invalid_argument);
}

TEST(TuyaCipher, KeyMustBe16AsciiBytes) {
    // 16 bytes long, so only the non-ASCII last byte can be the reason; the next key is ASCII but
    // one byte short.
    EXPECT_THROW(TuyaCipher("0123456789abcde\xc3", VERSION_3_3), std::invalid_argument);
    EXPECT_THROW(TuyaCipher("0123456789abcde", VERSION_3_3), std::invalid_argument);
    try {
        TuyaCipher("0123456789abcde\xc3", VERSION_3_3);
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()).find("0123"), std::string::npos) << "key in error text";
    }
}

}  // namespace
}  // namespace dustel::test
