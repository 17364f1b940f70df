// Known answers for the primitives under the cipher and the next protocol versions. Every
// vector is a published one, and was reproduced with python3 (cryptography 48, hashlib, hmac):
//
//   from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
//   from cryptography.hazmat.primitives.ciphers.aead import AESGCM
//   ecb = lambda k, d: (lambda e: e.update(d) + e.finalize())(
//       Cipher(algorithms.AES(k), modes.ECB()).encryptor()).hex()
//   gcm = lambda k, iv, p, a: AESGCM(k).encrypt(iv, p, a).hex()   # ciphertext, then the tag
//   hmac.new(key, data, hashlib.sha256).hexdigest();  hashlib.md5(data).hexdigest()
//   hashlib.sha256(data).hexdigest()
#include "tuya/codec/crypto.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/test_vectors.hpp"
#include "tuya/codec/message.hpp"

namespace dustel::test {
using namespace ::tuya::crypto;
namespace {

// The byte view is read again as characters because to_hex takes text. Expected values below are
// lower-case hex, so a comparison depends on to_hex writing lower case too.
std::string hex_of(ByteView bytes) {
    return tuya::to_hex({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

// One buffer goes through both directions: encryption overwrites the plaintext, and decryption
// then starts from that result and has to restore the original. A wrong ciphertext therefore shows
// up in the first check, before the round trip is looked at.
TEST(Crypto, AesEcbKnownAnswers) {
    struct Case {
        const char* name;
        std::string_view key, plain, cipher;
    };
    const Case cases[] = {
        // FIPS-197 appendix C.1; openssl enc -aes-128-ecb -nopad -K 000102...0f agrees.
        {"FIPS-197 C.1", "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
         "69c4e0d86a7b0430d8cdb78070b4c55a"},
        // NIST SP 800-38A F.1.1: four blocks in one call.
        {"SP 800-38A F.1.1", "2b7e151628aed2a6abf7158809cf4f3c",
         "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
         "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710",
         "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
         "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The string made by unhex ends with this statement, so the constructor has to take what
        // it needs from the key before returning.
        const Aes128 aes(bytes_of(unhex(c.key)));
        std::string data = unhex(c.plain);
        aes.encrypt_blocks(writable_bytes(data));
        EXPECT_EQ(hex_of(bytes_of(data)), c.cipher);
        aes.decrypt_blocks(writable_bytes(data));
        EXPECT_EQ(hex_of(bytes_of(data)), c.plain);
    }
}

// Test cases 1, 2 and 4 of McGrew and Viega, "The Galois/Counter Mode of Operation (GCM)",
// and case 4's key, IV and associated data with an empty plaintext.
struct GcmCase {
    // All fields but the name are hex text, two digits to a byte. An empty field is an input or
    // output of zero bytes, and cipher is as long as plain because GCM does not pad its output.
    const char* name;
    std::string_view key, iv, aad, plain, cipher, tag;
};
constexpr std::string_view GCM_KEY = "feffe9928665731c6d6a8f9467308308";
constexpr std::string_view GCM_IV = "cafebabefacedbaddecaf888";
// Twenty bytes, so the associated data fills one 16-byte block and leaves 4 bytes in a second,
// which exercises its zero padding.
constexpr std::string_view GCM_AAD = "feedfacedeadbeeffeedfacedeadbeefabaddad2";
// The order matters: the rejection test takes entry 2 by index and relies on its sizes. That entry
// has 60 bytes of plaintext, three whole blocks and 12 bytes over.
const GcmCase GCM_CASES[] = {
    {"case 1: nothing but the tag", "00000000000000000000000000000000", "000000000000000000000000",
     "", "", "", "58e2fccefa7e3061367f1d57a4e7455a"},
    {"case 2: one block, no associated data", "00000000000000000000000000000000",
     "000000000000000000000000", "", "00000000000000000000000000000000",
     "0388dace60b6a392f328c2b971b2fe78", "ab6e47d42cec13bdf53a67b21257bddf"},
    {"case 4: associated data, partial last block", GCM_KEY, GCM_IV, GCM_AAD,
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
     "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39",
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
     "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091",
     "5bc94fbc3221a5db94fae95ae7121a47"},
    {"associated data alone", GCM_KEY, GCM_IV, GCM_AAD, "", "", "346434fd51d5cd0c5887ec63e39b907a"},
};

// Encryption writes to a separate buffer, while decryption reads and writes the same one, so both
// ways of passing the output are covered.
TEST(Crypto, AesGcmKnownAnswers) {
    for (const auto& c : GCM_CASES) {
        SCOPED_TRACE(c.name);
        const Aes128 aes(bytes_of(unhex(c.key)));
        const std::string iv = unhex(c.iv), aad = unhex(c.aad), plain = unhex(c.plain);
        // The caller provides the room: the output must already have the length of the input,
        // since the tag is returned separately and not appended.
        std::string out(plain.size(), '\0');
        const GcmTag tag =
            aes.encrypt_gcm(bytes_of(iv), bytes_of(aad), bytes_of(plain), writable_bytes(out));
        EXPECT_EQ(hex_of(bytes_of(out)), c.cipher);
        EXPECT_EQ(hex_of(tag), c.tag);

        // Decrypted in place, as a receive buffer would be.
        std::string data = unhex(c.cipher);
        // An assertion, not an expectation, because after a refused tag the buffer holds no
        // plaintext worth comparing. A failure here also ends the loop, so later cases do not run.
        ASSERT_TRUE(aes.decrypt_gcm(bytes_of(iv), bytes_of(aad), bytes_of(data),
                                    bytes_of(unhex(c.tag)), writable_bytes(data)));
        EXPECT_EQ(hex_of(bytes_of(data)), c.plain);
    }
}

// A bad tag is an ordinary result, reported as false, unlike the malformed arguments in the next
// test, which throw. The output buffer is checked as well as the result.
TEST(Crypto, AesGcmRejectsAnyChangeAndReleasesNoPlaintext) {
    // Case 4 is used because it has both associated data and ciphertext to alter. The positions
    // flipped below fit its lengths: 19 is the last byte of its 20 bytes of associated data, 11
    // the last of its 12-byte IV.
    const GcmCase& c = GCM_CASES[2];
    const Aes128 aes(bytes_of(unhex(c.key)));
    const std::string iv = unhex(c.iv), aad = unhex(c.aad), cipher = unhex(c.cipher),
                      tag = unhex(c.tag);
    struct Change {
        const char* name;
        // Owned strings, since the altered copies returned by flip have no other owner.
        std::string iv, aad, cipher, tag;
    };
    // Takes its string by value, so the caller's stays intact for the other entries. The lowest
    // bit of the chosen byte is inverted: the tag's last byte 0x47 becomes 0x46. The index must
    // lie within the string.
    const auto flip = [](std::string s, std::size_t at) {
        s[at] = static_cast<char>(s[at] ^ 0x01);
        return s;
    };
    const Change changes[] = {
        {"tag's last bit", iv, aad, cipher, flip(tag, 15)},
        {"ciphertext's first bit", iv, aad, flip(cipher, 0), tag},
        {"associated data", iv, flip(aad, 19), cipher, tag},
        {"associated data missing", iv, "", cipher, tag},
        {"IV", flip(iv, 11), aad, cipher, tag},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.name);
        // Filled with a non-zero byte so that the zeros expected below must have been written by
        // decrypt_gcm. A buffer of zeros would pass even if the call never touched it.
        std::string out(change.cipher.size(), '\x5a');
        EXPECT_FALSE(aes.decrypt_gcm(bytes_of(change.iv), bytes_of(change.aad),
                                     bytes_of(change.cipher), bytes_of(change.tag),
                                     writable_bytes(out)));
        EXPECT_EQ(out, std::string(out.size(), '\0')) << "plaintext of a bad tag left behind";
    }
}

TEST(Crypto, AesArgumentErrors) {
    // These keys are plain characters, not hex, one byte each: 15 and 17 bytes, either side of the
    // 16 that AES-128 needs.
    EXPECT_THROW(Aes128(bytes_of("0123456789abcde")), std::invalid_argument);
    EXPECT_THROW(Aes128(bytes_of("0123456789abcdef0")), std::invalid_argument);
    const Aes128 aes(bytes_of("0123456789abcdef"));
    // Two blocks and one byte, so not a whole number of blocks. It is also long enough for the
    // ranges cut from it below, which reach up to byte 31.
    std::string data(33, 'x');
    EXPECT_THROW(aes.encrypt_blocks(writable_bytes(data)), std::invalid_argument);
    EXPECT_THROW(aes.decrypt_blocks(writable_bytes(data)), std::invalid_argument);

    const std::string iv(12, '\0');
    // The cases hold views into data, so data must not be resized or replaced while they are in
    // use.
    const auto bytes = writable_bytes(data);
    struct Case {
        const char* name;
        ByteView iv, in;
        MutableBytes out;
    };
    // Each case breaks one rule and keeps the others. The short output covers bytes 16 to 30,
    // clear of the input at 0 to 15, so its length is the sole fault. The shifted one has the
    // right length but covers bytes 1 to 16. Input and output being the same range, as in the
    // first case, is allowed.
    const Case cases[] = {
        {"IV of 16 bytes", bytes_of(std::string_view(data).substr(0, 16)), bytes.first(16),
         bytes.first(16)},
        {"output shorter than input", bytes_of(iv), bytes.first(16), bytes.subspan(16, 15)},
        {"output shifted over its input", bytes_of(iv), bytes.first(16), bytes.subspan(1, 16)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW((void)aes.encrypt_gcm(c.iv, {}, c.in, c.out), std::invalid_argument);
        // The tag has a valid size but was not computed for this input, so the arguments must be
        // checked before the tag is compared: a mismatch would return false instead of throwing.
        EXPECT_THROW((void)aes.decrypt_gcm(c.iv, {}, c.in, GcmTag{}, c.out), std::invalid_argument);
    }
    // Nine bytes of tag with a valid IV and empty input and output, which leaves the tag's length
    // as the reason to throw.
    EXPECT_THROW((void)aes.decrypt_gcm(bytes_of(iv), {}, {}, bytes_of("short tag"), {}),
                 std::invalid_argument);
}

TEST(Crypto, HmacSha256KnownAnswers) {
    // RFC 4231, test cases 1 to 4, 6 and 7 (case 5 is a truncated result).
    struct Case {
        const char* name;
        // Owned strings, because several keys and messages are built at run time by repeating a
        // byte or decoding hex.
        std::string key, data;
        std::string_view mac;
    };
    // SHA-256 works on 64-byte blocks. Keys of 4, 20 and 25 bytes are padded with zeros to that
    // size, while the 131-byte keys are hashed down first, so both branches of the key setup are
    // reached.
    const Case cases[] = {
        {"case 1", std::string(20, '\x0b'), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"case 2: short key", "Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"case 3", std::string(20, '\xaa'), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"case 4", unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"),
         std::string(50, '\xcd'),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {"case 6: key longer than a block", std::string(131, '\xaa'),
         "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"case 7: key and data longer than a block", std::string(131, '\xaa'),
         "This is a test using a larger than block-size key and a larger than block-size data. "
         "The key needs to be hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hex_of(hmac_sha256(bytes_of(c.key), bytes_of(c.data))), c.mac);
    }
}

TEST(Crypto, Sha256KnownAnswers) {
    // FIPS 180-2, appendix B (one block, two blocks, a million times 'a'), and the empty text,
    // whose digest is the one every unsigned GET body of the cloud API hashes to.
    struct Case {
        const char* name;
        std::string data;
        std::string_view digest;
    };
    // The lengths test the padding, which adds at least 9 bytes. The 56 bytes of B.2 would need
    // 65, so they spill into a second block. A million bytes are exactly 15,625 blocks, so the
    // padding takes a block of its own.
    const Case cases[] = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"B.1: abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"B.2: two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"B.3: a million times a", std::string(1'000'000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hex_of(sha256(bytes_of(c.data))), c.digest);
    }
}

TEST(Crypto, Md5KnownAnswers) {
    // RFC 1321, appendix A.5.
    struct Case {
        std::string_view data, digest;
    };
    // With the same 9 bytes of padding at least, the 62-character text spills into a second block,
    // and the 80-character one already fills more than one block with data.
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        EXPECT_EQ(hex_of(md5(bytes_of(c.data))), c.digest);
    }
}

TEST(Crypto, EqualComparesWholeContents) {
    struct Case {
        const char* name;
        std::string_view a, b;
        bool equal;
    };
    // The last two pairs agree over the shorter length, so a comparison that stopped there would
    // call them equal. The pairs differing in one byte put it at either end, where a loop with a
    // wrong bound would miss it.
    const Case cases[] = {
        {"same", "0123456789abcdef", "0123456789abcdef", true},
        {"both empty", "", "", true},
        {"first byte differs", "x123456789abcdef", "0123456789abcdef", false},
        {"last byte differs", "0123456789abcdeX", "0123456789abcdef", false},
        {"prefix", "0123456789abcde", "0123456789abcdef", false},
        {"one empty", "", "0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(equal(bytes_of(c.a), bytes_of(c.b)), c.equal);
    }
}

// The expected value is 16 zero bytes, not an empty string: wiping overwrites the contents and
// keeps the length.
TEST(Crypto, WipeZeroes) {
    std::string secret = "0123456789abcdef";
    wipe(secret);
    EXPECT_EQ(secret, std::string(16, '\0'));
}

TEST(Crypto, RandomBytesFillTheWholeBuffer) {
    // Larger than one getrandom call returns at once when a signal interrupts it. Each check
    // fails by chance with probability 2^-2048 or less.
    std::vector<std::uint8_t> a(4096), b(4096);
    random_bytes(a);
    random_bytes(b);
    // Both vectors start as zeros, so this also fails if neither was written.
    EXPECT_NE(a, b);
    // Single zero bytes are normal in random data, so the count is compared with the full 256. A
    // fill that stopped early would leave the vector's initial zeros at the end.
    EXPECT_NE(std::count(a.end() - 256, a.end(), 0), 256) << "tail left unwritten";
}

}  // namespace
}  // namespace dustel::test
