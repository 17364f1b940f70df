#pragma once
// Agreeing a session key, as every 3.4 and 3.5 connection does before any other frame:
//   client -> device  command 3: a fresh 16-byte nonce
//   device -> client  command 4: the device's nonce + HMAC-SHA256(local key, client nonce)
//   client -> device  command 5: HMAC-SHA256(local key, device nonce)
// all three sealed under the local key. The session key is the XOR of the two nonces, encrypted
// under the local key: one AES-ECB block at 3.4; AES-GCM with the client nonce's first 12 bytes
// as IV at 3.5, keeping the 16 bytes of ciphertext.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tuya/codec/crypto.hpp"
#include "tuya/codec/frame_key.hpp"
#include "tuya/codec/version.hpp"

namespace tuya {

inline constexpr std::uint32_t SESSION_KEY_START = 3;
inline constexpr std::uint32_t SESSION_KEY_RESPONSE = 4;
inline constexpr std::uint32_t SESSION_KEY_FINISH = 5;
inline constexpr std::size_t NONCE_LENGTH = 16;

using Nonce = std::array<std::uint8_t, NONCE_LENGTH>;
using SessionKeyBytes = std::array<std::uint8_t, crypto::AES_KEY_LENGTH>;

/// A fresh nonce from the kernel's random source.
Nonce fresh_nonce();

/// HMAC-SHA256 of a nonce under the local key: what each side proves its key with.
std::string nonce_proof(const FrameKey& local_key, crypto::ByteView nonce);

/// The device nonce out of the payload of command 4, once its proof of the client nonce has
/// been checked (in constant time). Anything else — a short payload, a wrong proof — means the
/// device does not hold this local key: std::nullopt.
std::optional<Nonce> check_session_key_response(const FrameKey& local_key,
                                                const Nonce& client_nonce,
                                                std::string_view payload);

/// The session key of `version` (3.4 or 3.5).
SessionKeyBytes derive_session_key(ProtocolVersion version, const FrameKey& local_key,
                                   const Nonce& client_nonce, const Nonce& device_nonce);

}  // namespace tuya
