#pragma once
// The frames of protocols 3.4 and 3.5, whose payloads are sealed: encrypted and authenticated
// under the key in force (FrameKey), where 3.3 and below only checksum them.
//
//   3.4: 00 00 55 AA | sequence | command | length | [return code] AES-ECB ciphertext
//        | HMAC-SHA256 of everything before it | 00 00 AA 55
//        The length counts from the return code (or ciphertext) to the suffix, suffix included.
//   3.5: 00 00 66 99 | 00 00 | sequence | command | length | IV (12) | AES-GCM ciphertext
//        | tag (16) | 00 00 99 66
//        The length counts IV, ciphertext and tag; the GCM associated data is the 14 header
//        bytes after the prefix. A device's return code is the first 4 bytes of the plaintext.
//
// Frames from a device carry a return code, a client's do not. At 3.4 an empty payload is sent as
// one block of padding; a frame without any ciphertext is read as an empty payload too.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tuya/codec/crypto.hpp"
#include "tuya/codec/frame_key.hpp"
#include "tuya/codec/message.hpp"
#include "tuya/codec/version.hpp"

namespace tuya {

inline constexpr std::uint32_t MAGIC_PREFIX_35 = 0x6699;
inline constexpr std::uint32_t MAGIC_SUFFIX_35 = 0x9966;
inline constexpr std::string_view MAGIC_SUFFIX_BYTES_35{"\x00\x00\x99\x66", 4};
/// 3.5: prefix, 2 bytes, sequence, command, length.
inline constexpr std::size_t HEADER_SIZE_35 = 18;

using GcmIv = std::array<std::uint8_t, crypto::GCM_IV_LENGTH>;

/// One sealed frame's content: its payload is the plaintext.
struct SealedFrame {
    std::uint32_t sequence = 0;
    std::uint32_t command = 0;
    std::optional<std::uint32_t> return_code;  // frames from a device
    std::string payload;
};

/// The frame for `frame`, sealed under `key` in the layout of `version` (3.4 or 3.5). At 3.5
/// the IV is `iv`, or without one the key's next (every frame needs its own).
std::string seal_frame(ProtocolVersion version, const FrameKey& key, const SealedFrame& frame,
                       const std::optional<GcmIv>& iv = std::nullopt);

/// Checks and opens one frame of `version` (3.4 or 3.5), cut off the stream at its suffix.
/// `from_device` says whether it carries a return code. Fails with InvalidMessage for framing
/// faults and a frame that does not authenticate under `key`, and with std::invalid_argument
/// for a 3.4 payload whose padding is wrong (it authenticated, so it is no framing fault).
SealedFrame open_frame(ProtocolVersion version, const FrameKey& key, std::string_view frame,
                       bool from_device);

/// The suffix that ends frames of `version` on the stream.
inline std::string_view frame_suffix(ProtocolVersion version) {
    return version >= VERSION_3_5 ? MAGIC_SUFFIX_BYTES_35 : MAGIC_SUFFIX_BYTES;
}

}  // namespace tuya
