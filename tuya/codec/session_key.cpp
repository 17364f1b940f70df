/*
 * Proves that both ends hold the same local key and mixes their nonces into a session key. No
 * state is kept, so the caller must hold on to the client nonce from fresh_nonce through the
 * response check to derive_session_key.
 */
#include "tuya/codec/session_key.hpp"

#include <algorithm>

namespace tuya {

Nonce fresh_nonce() {
    Nonce nonce{};
    crypto::random_bytes(nonce);
    return nonce;
}

std::string nonce_proof(const FrameKey& local_key, crypto::ByteView nonce) {
    const crypto::Sha256Digest mac = crypto::hmac_sha256(local_key.bytes(), nonce);
    return {reinterpret_cast<const char*>(mac.data()), mac.size()};
}

std::optional<Nonce> check_session_key_response(const FrameKey& local_key,
                                                const Nonce& client_nonce,
                                                std::string_view payload) {
    // Exactly 16 + 32 = 48 bytes, which is what makes the fixed offsets below valid.
    if (payload.size() != NONCE_LENGTH + crypto::SHA256_LENGTH) return std::nullopt;
    const crypto::Sha256Digest expected = crypto::hmac_sha256(local_key.bytes(), client_nonce);
    if (!crypto::equal(expected, crypto::bytes_of(payload.substr(NONCE_LENGTH))))
        return std::nullopt;
    Nonce device_nonce{};
    std::copy_n(payload.begin(), NONCE_LENGTH, reinterpret_cast<char*>(device_nonce.data()));
    return device_nonce;
}

SessionKeyBytes derive_session_key(ProtocolVersion version, const FrameKey& local_key,
                                   const Nonce& client_nonce, const Nonce& device_nonce) {
    SessionKeyBytes mixed{};
    // XOR gives the same result in either order, but at 3.5 the nonces are not interchangeable,
    // since the IV comes from the client's.
    for (std::size_t i = 0; i < mixed.size(); ++i)
        mixed[i] = static_cast<std::uint8_t>(client_nonce[i] ^ device_nonce[i]);
    if (version >= VERSION_3_5) {
        SessionKeyBytes sealed{};
        const auto iv = crypto::ByteView(client_nonce).first(crypto::GCM_IV_LENGTH);
        // Only the ciphertext is kept; the tag plays no part in the key.
        (void)local_key.aes().encrypt_gcm(iv, {}, mixed, sealed);
        crypto::wipe(mixed);
        return sealed;
    }
    // The 16 mixed bytes are exactly one block, so they are encrypted in place without padding.
    local_key.aes().encrypt_blocks(mixed);
    return mixed;
}

}  // namespace tuya
