#include "tuya/codec/cipher.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>

#include "tuya/codec/base64.hpp"

namespace tuya {
namespace {

constexpr std::size_t BLOCK = 16;
constexpr std::size_t PREFIX_3_3 = 15;  // "3.3" and 12 bytes
constexpr std::size_t SIGNATURE = 16;

bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool carries_prefix_at_3_3(std::uint32_t command) {
    return command == 7 || command == 8;
}

// The protocol fixes its algorithms, so the system's OpenSSL configuration has nothing to
// choose here; not reading it saves most of the library's start-up time.
void init_openssl() {
    static const bool done = OPENSSL_init_crypto(
        OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS, nullptr);
    (void)done;
}

// Fetched once: fetching walks the provider tables and costs more than encrypting a frame.
EVP_CIPHER* aes_128_ecb() {
    init_openssl();
    static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
    if (cipher == nullptr) throw std::runtime_error("OpenSSL has no AES-128-ECB");
    return cipher;
}

EVP_MD* md5() {
    init_openssl();
    static EVP_MD* digest = EVP_MD_fetch(nullptr, "MD5", nullptr);
    if (digest == nullptr) throw std::runtime_error("OpenSSL has no MD5");
    return digest;
}

struct ContextDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using ContextPtr = std::unique_ptr<EVP_CIPHER_CTX, ContextDeleter>;

ContextPtr keyed_context(const std::string& key, bool encrypt) {
    ContextPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx ||
        EVP_CipherInit_ex2(ctx.get(), aes_128_ecb(),
                           reinterpret_cast<const unsigned char*>(key.data()), nullptr,
                           encrypt ? 1 : 0, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
        throw std::runtime_error("OpenSSL could not set up AES-128-ECB");
    }
    return ctx;
}

}  // namespace

// The key schedule is computed once per direction. ECB over whole blocks with padding done
// here leaves no state in a context between calls, so every call starts as a fresh one would.
struct TuyaCipher::Contexts {
    ContextPtr encrypt;
    ContextPtr decrypt;
};

TuyaCipher::TuyaCipher(std::string_view key, ProtocolVersion version)
    : version_(version), version_text_(version.text()) {
    if (key.size() != BLOCK || !is_ascii(key))
        throw std::invalid_argument("The local key must be 16 ASCII characters");
    key_.assign(key);
    contexts_ =
        std::make_unique<Contexts>(Contexts{keyed_context(key_, true), keyed_context(key_, false)});
}

TuyaCipher::~TuyaCipher() {
    OPENSSL_cleanse(key_.data(), key_.size());
}
TuyaCipher::TuyaCipher(TuyaCipher&&) noexcept = default;
TuyaCipher& TuyaCipher::operator=(TuyaCipher&&) noexcept = default;

void TuyaCipher::encrypt_blocks(std::string& out, std::string_view data) const {
    if (data.empty()) return;
    const std::size_t pad = BLOCK - data.size() % BLOCK;
    const std::size_t padded_size = data.size() + pad;
    const std::size_t start = out.size();
    // Pad in place in the output, then encrypt that region onto itself.
    out.append(data);
    out.append(pad, static_cast<char>(pad));
    auto* region = reinterpret_cast<unsigned char*>(out.data() + start);
    int written = 0;
    if (EVP_EncryptUpdate(contexts_->encrypt.get(), region, &written, region,
                          static_cast<int>(padded_size)) != 1 ||
        static_cast<std::size_t>(written) != padded_size) {
        throw std::runtime_error("AES encryption failed");
    }
}

void TuyaCipher::append_encrypted(std::string& out, std::uint32_t command,
                                  std::string_view data) const {
    if (version_ < VERSION_3_3) {
        std::string ciphertext;
        encrypt_blocks(ciphertext, data);
        const std::string body = base64_encode(ciphertext);
        out += version_text_;
        out += hash(body);
        out += body;
        return;
    }
    if (carries_prefix_at_3_3(command)) {
        out += version_text_;
        out.append(12, '\0');
    }
    encrypt_blocks(out, data);
}

std::string TuyaCipher::encrypt(std::uint32_t command, std::string_view data) const {
    std::string out;
    out.reserve(data.size() + 2 * BLOCK + PREFIX_3_3);
    append_encrypted(out, command, data);
    return out;
}

std::size_t TuyaCipher::get_prefix_size_and_validate(std::uint32_t command,
                                                     std::string_view encrypted_data) const {
    if (!encrypted_data.starts_with(version_text_)) return 0;
    if (version_ < VERSION_3_3) {
        const auto signature = encrypted_data.substr(3, SIGNATURE);
        const auto body = encrypted_data.substr(std::min(encrypted_data.size(), 3 + SIGNATURE));
        if (!is_ascii(signature) || !is_ascii(body))
            throw std::invalid_argument("The payload's signature or body is not ASCII");
        return hash(body) == signature ? 3 + SIGNATURE : 0;
    }
    return carries_prefix_at_3_3(command) ? PREFIX_3_3 : 0;
}

std::string TuyaCipher::decrypt(std::uint32_t command, std::string_view data) const {
    std::string_view ciphertext =
        data.substr(std::min(get_prefix_size_and_validate(command, data), data.size()));
    std::string decoded;
    if (version_ < VERSION_3_3) {
        decoded = base64_decode(ciphertext);
        ciphertext = decoded;
    }
    if (ciphertext.empty() || ciphertext.size() % BLOCK != 0)
        throw std::invalid_argument("The ciphertext is not a whole number of blocks");
    std::string plain(ciphertext.size(), '\0');
    int written = 0;
    if (EVP_DecryptUpdate(contexts_->decrypt.get(), reinterpret_cast<unsigned char*>(plain.data()),
                          &written, reinterpret_cast<const unsigned char*>(ciphertext.data()),
                          static_cast<int>(ciphertext.size())) != 1 ||
        static_cast<std::size_t>(written) != ciphertext.size()) {
        throw std::invalid_argument("AES decryption failed");
    }
    const auto pad = static_cast<unsigned char>(plain.back());
    if (pad == 0 || pad > BLOCK || !std::all_of(plain.end() - pad, plain.end(), [pad](char c) {
            return static_cast<unsigned char>(c) == pad;
        })) {
        throw std::invalid_argument("Invalid padding");
    }
    plain.resize(plain.size() - pad);
    return plain;
}

std::string TuyaCipher::hash(std::string_view data) const {
    std::string text;
    text.reserve(data.size() + 32);
    text.append("data=")
        .append(data)
        .append("||lpv=")
        .append(version_text_)
        .append("||")
        .append(key_);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    const bool ok = EVP_Digest(text.data(), text.size(), digest, &size, md5(), nullptr) == 1;
    OPENSSL_cleanse(text.data(), text.size());
    if (!ok) throw std::runtime_error("MD5 failed");
    static constexpr char HEX[] = "0123456789abcdef";
    std::string signature;
    signature.reserve(SIGNATURE);
    // Characters 8 to 23 of the 32-digit hexadecimal digest are bytes 4 to 11.
    for (unsigned i = 4; i < 12; ++i) {
        signature += HEX[digest[i] >> 4];
        signature += HEX[digest[i] & 0x0F];
    }
    return signature;
}

}  // namespace tuya
