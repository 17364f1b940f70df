#pragma once
// The cryptographic primitives of the protocol's versions, over raw bytes. This is the one place
// that knows which library implements them: AES-128 (ECB for 3.3 and below, GCM for 3.5),
// HMAC-SHA256 (3.4 and up; the cloud API's request signature), SHA-256 (the signed request's
// body), MD5 (the signature below 3.3), random nonces from the kernel, and the comparison and
// wipe that secrets need.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tuya::crypto {

using ByteView = std::span<const std::uint8_t>;
using MutableBytes = std::span<std::uint8_t>;

inline constexpr std::size_t AES_BLOCK_LENGTH = 16;
inline constexpr std::size_t AES_KEY_LENGTH = 16;
inline constexpr std::size_t GCM_IV_LENGTH = 12;
inline constexpr std::size_t GCM_TAG_LENGTH = 16;
inline constexpr std::size_t SHA256_LENGTH = 32;
inline constexpr std::size_t MD5_LENGTH = 16;

using GcmTag = std::array<std::uint8_t, GCM_TAG_LENGTH>;
using Sha256Digest = std::array<std::uint8_t, SHA256_LENGTH>;
using Md5Digest = std::array<std::uint8_t, MD5_LENGTH>;

inline ByteView bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline MutableBytes writable_bytes(std::string& text) {
    return {reinterpret_cast<std::uint8_t*>(text.data()), text.size()};
}

/// AES-128 under one key. Both key schedules are computed once, at construction, and wiped
/// with the object; the raw key is not kept.
class Aes128 {
  public:
    /// Any key but 16 bytes is an std::invalid_argument (whose text never holds the key).
    explicit Aes128(ByteView key);
    ~Aes128();
    Aes128(const Aes128&) = delete;
    Aes128& operator=(const Aes128&) = delete;

    /// ECB over whole blocks, in place; a size that is not a multiple of 16 is an
    /// std::invalid_argument.
    void encrypt_blocks(MutableBytes data) const;
    void decrypt_blocks(MutableBytes data) const;

    /// GCM with a 12-byte IV and a 16-byte tag. `out` has the size of `in` and may be the same
    /// memory; any other overlap, or a wrong size, is an std::invalid_argument.
    GcmTag encrypt_gcm(ByteView iv, ByteView associated_data, ByteView in, MutableBytes out) const;
    /// False when the tag does not match: `out` is then wiped, so that no plaintext of a forged
    /// or damaged message leaves this function.
    [[nodiscard]] bool decrypt_gcm(ByteView iv, ByteView associated_data, ByteView in, ByteView tag,
                                   MutableBytes out) const;

  private:
    // Two schedules of 11 round keys (Nettle's aes128_ctx), kept here rather than behind a
    // pointer: one allocation less per cipher, and crypto.cpp checks the size.
    alignas(16) unsigned char encrypt_schedule_[176];
    alignas(16) unsigned char decrypt_schedule_[176];
};

/// HMAC-SHA256 under a key of any length.
Sha256Digest hmac_sha256(ByteView key, ByteView data);

Sha256Digest sha256(ByteView data);

Md5Digest md5(ByteView data);

/// Fills `out` from the kernel's random source (getrandom), waiting for it if it is not yet
/// seeded; interrupted and short reads are continued. Failure is an std::system_error.
void random_bytes(MutableBytes out);

/// Whether `a` and `b` hold the same bytes, in a time that depends on their sizes only.
[[nodiscard]] bool equal(ByteView a, ByteView b);

/// Overwrites with zeros in a way the compiler may not drop as a dead store.
void wipe(MutableBytes data);
inline void wipe(std::string& text) {
    wipe(writable_bytes(text));
}

}  // namespace tuya::crypto
