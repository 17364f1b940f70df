#pragma once
// Frames from the device's side of the link, free of any I/O. A device's frame carries a return
// code word after the header, its length field counts everything after the header, and its
// CRC-32 covers header, return code and payload. Frames from a client carry no return code, and
// below protocol 3.3 a client's CRC covers the payload alone.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tuya/codec/cipher.hpp"
#include "tuya/codec/json.hpp"
#include "tuya/codec/message.hpp"

namespace dustel::sim {

/// header | return code | payload | CRC-32 of all three | suffix. With no return code the payload
/// follows the header at once: clients read frames either way, and their tests build both.
std::string device_frame(std::uint32_t sequence, std::uint32_t command, std::string_view payload,
                         std::optional<std::uint32_t> return_code = 0);

/// The payload bytes a device sends for `payload` with `command`: compact JSON, encrypted in the
/// layout of the cipher's version, except a status reply below 3.3, which devices send in the
/// clear, and everything when `plain` is set. An empty byte string stays empty.
std::string device_payload(const tuya::TuyaCipher& cipher, std::uint32_t command,
                           const tuya::Json& payload, bool plain = false);

/// Checks and decodes one frame a client sent, split off the stream at its suffix. The CRC must
/// cover header and payload; with `accept_payload_crc` (clients below 3.3) a CRC of the payload
/// alone is accepted too. Payloads that do not decrypt are read as sent. Fails with
/// tuya::InvalidMessage saying what is wrong.
tuya::Message read_client_frame(std::string_view frame, const tuya::TuyaCipher& cipher,
                                bool accept_payload_crc);

}  // namespace dustel::sim
