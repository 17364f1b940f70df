/*
 * Encrypts and decrypts payloads with AES under a 16-character key, in a layout that depends on
 * the protocol version. Below 3.3 the ciphertext becomes base64 text behind the version and a
 * signature; from 3.3 on it stays binary, and commands 7 and 8 put the version and twelve zero
 * bytes before it. Decryption first works out how much prefix to drop, then undoes the base64
 * where used, decrypts and removes the padding. The hash that signs a body when sending also
 * decides when receiving whether a prefix is really there.
 */
#include "tuya/codec/cipher.hpp"

#include <algorithm>
#include <stdexcept>

#include "tuya/codec/base64.hpp"
#include "tuya/codec/block_padding.hpp"
#include "tuya/codec/crypto.hpp"
#include "tuya/codec/frame_key.hpp"
#include "tuya/codec/hex_digits.hpp"

namespace tuya {
namespace {

constexpr std::size_t PREFIX_3_3 = 15;  // "3.3" and 12 bytes
constexpr std::size_t SIGNATURE = 16;

bool is_ascii(std::string_view text) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and pass
    // the test.
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool carries_prefix_at_3_3(std::uint32_t command) {
    return command == 7 || command == 8;
}

}  // namespace

// ECB over whole blocks with the padding done here leaves no state between calls, so every
// call starts as a fresh one would; the key schedules are computed once.
struct TuyaCipher::Contexts {
    // Inside the parentheses key is the parameter, not the member being initialised.
    explicit Contexts(std::string_view key) : key(crypto::bytes_of(key)) {}
    FrameKey key;
};

TuyaCipher::TuyaCipher(std::string_view key, ProtocolVersion version)
    : version_(version), version_text_(version.text()) {
    // Checked before the key is stored or the key schedules are built, so no cipher exists with a
    // key of another length.
    if (key.size() != crypto::AES_BLOCK_LENGTH || !is_ascii(key))
        throw std::invalid_argument("The local key must be 16 ASCII characters");
    key_.assign(key);
    contexts_ = std::make_unique<Contexts>(key_);
}

const FrameKey& TuyaCipher::local_key() const {
    return contexts_->key;
}

TuyaCipher::~TuyaCipher() {
    crypto::wipe(key_);
}
// A moved-from cipher has given up its Contexts: it may be destroyed or assigned to, but not used
// to encrypt or decrypt.
TuyaCipher::TuyaCipher(TuyaCipher&&) noexcept = default;
TuyaCipher& TuyaCipher::operator=(TuyaCipher&&) noexcept = default;

void TuyaCipher::encrypt_blocks(std::string& out, std::string_view data) const {
    // Pad in place in the output, then encrypt that region onto itself.
    const std::size_t start = out.size();
    out.append(data);
    encrypt_tail(out, start);
}

void TuyaCipher::append_encrypted(std::string& out, std::uint32_t command,
                                  std::string_view data) const {
    if (version_ < VERSION_3_3) {
        std::string ciphertext;
        encrypt_blocks(ciphertext, data);
        // The signature covers the base64 text, not the raw ciphertext, so the receiving side can
        // check it before decoding.
        const std::string body = base64_encode(ciphertext);
        out += version_text_;
        out += hash(body);
        out += body;
        return;
    }
    append_prefix(out, command);
    encrypt_blocks(out, data);
}

void TuyaCipher::append_prefix(std::string& out, std::uint32_t command) const {
    if (carries_prefix_at_3_3(command)) {
        out += version_text_;
        out.append(12, '\0');
    }
}

// The plaintext already stands in out from plain_start on; what comes before it, such as the
// prefix, stays in the clear and does not count towards the padding.
void TuyaCipher::encrypt_tail(std::string& out, std::size_t plain_start) const {
    const std::size_t size = out.size() - plain_start;
    // An empty plaintext stays empty instead of becoming a block of padding.
    if (size == 0) return;
    pad_to_blocks(out, plain_start);
    // The span is taken only after padding, since the append may move the string's storage. Five
    // bytes of plaintext have become sixteen here, eleven of them padding.
    contexts_->key.aes().encrypt_blocks(crypto::writable_bytes(out).subspan(plain_start));
}

std::string TuyaCipher::encrypt(std::uint32_t command, std::string_view data) const {
    std::string out;
    out.reserve(data.size() + 2 * crypto::AES_BLOCK_LENGTH + PREFIX_3_3);
    append_encrypted(out, command, data);
    return out;
}

std::size_t TuyaCipher::get_prefix_size_and_validate(std::uint32_t command,
                                                     std::string_view encrypted_data) const {
    if (!encrypted_data.starts_with(version_text_)) return 0;
    if (version_ < VERSION_3_3) {
        const auto signature = encrypted_data.substr(3, SIGNATURE);
        // The clamp gives a payload cut off within the signature an empty body, where substr would
        // otherwise throw std::out_of_range.
        const auto body = encrypted_data.substr(std::min(encrypted_data.size(), 3 + SIGNATURE));
        if (!is_ascii(signature) || !is_ascii(body))
            throw std::invalid_argument("The payload's signature or body is not ASCII");
        // Without a matching signature the leading version text counts as part of the body, and
        // nothing is dropped.
        return hash(body) == signature ? 3 + SIGNATURE : 0;
    }
    return carries_prefix_at_3_3(command) ? PREFIX_3_3 : 0;
}

std::string TuyaCipher::decrypt(std::uint32_t command, std::string_view data) const {
    std::string plain;
    decrypt(command, data, plain);
    return plain;
}

void TuyaCipher::decrypt(std::uint32_t command, std::string_view data, std::string& plain) const {
    // The prefix size can exceed the data, as with a 5-byte payload of command 7 at 3.3 that
    // starts with the version. Clamped, it leaves an empty ciphertext, which require_whole_blocks
    // rejects with std::invalid_argument.
    std::string_view ciphertext =
        data.substr(std::min(get_prefix_size_and_validate(command, data), data.size()));
    std::string decoded;
    if (version_ < VERSION_3_3) {
        decoded = base64_decode(ciphertext);
        ciphertext = decoded;
    }
    require_whole_blocks(ciphertext);
    plain.assign(ciphertext);
    contexts_->key.aes().decrypt_blocks(crypto::writable_bytes(plain));
    // If this throws, plain is left holding the decrypted bytes, so a caller must not take its
    // content as a result.
    remove_block_padding(plain);
}

std::string TuyaCipher::hash(std::string_view data) const {
    std::string text;
    // With a three-character version, 32 is the exact room for the rest: 5 + 6 + 3 + 2 characters
    // and the 16 of the key.
    text.reserve(data.size() + 32);
    text.append("data=")
        .append(data)
        .append("||lpv=")
        .append(version_text_)
        .append("||")
        .append(key_);
    const crypto::Md5Digest digest = crypto::md5(crypto::bytes_of(text));
    // The text ends with the key, so it is wiped before its memory is released.
    crypto::wipe(text);
    std::string signature;
    signature.reserve(SIGNATURE);
    // Characters 8 to 23 of the 32-digit hexadecimal digest are bytes 4 to 11.
    for (unsigned i = 4; i < 12; ++i) {
        signature += HEX_DIGITS[digest[i] >> 4];
        signature += HEX_DIGITS[digest[i] & 0x0F];
    }
    return signature;
}

}  // namespace tuya
