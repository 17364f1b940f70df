#pragma once
// Body of the from_bytes targets, one per protocol version: any bytes give a Message, or
// InvalidMessage or MessageDecodeFailed; every other exception escapes and ends the run.
//
// A mutated frame nearly always fails its CRC, which would keep the fuzzer away from the payload
// paths, so each input is also tried with the CRC word where its length field puts it rewritten
// to match.
#include <optional>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "support/codec_device.hpp"
#include "tuya/codec/cipher.hpp"
#include "tuya/codec/crc.hpp"
#include "tuya/codec/device_view.hpp"
#include "tuya/codec/errors.hpp"
#include "tuya/codec/json_reader.hpp"
#include "tuya/codec/json_writer.hpp"
#include "tuya/codec/literal.hpp"
#include "tuya/codec/message.hpp"
#include "tuya/codec/utf8.hpp"

namespace dustel::fuzz {

using FuzzDevice = test::CodecDevice;

inline std::uint32_t word_at(std::string_view data, std::size_t offset) {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data()) + offset;
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 |
           std::uint32_t(p[3]);
}

// A message that parsed, built again for a device of the same version and parsed back, must
// come out as it went in. Frames of versions below 3.3 carry a CRC of the payload alone, which
// from_bytes does not accept, so only 3.3 frames make the trip; a byte string has no JSON form,
// and text is sent as it is, not as JSON. Any failure on the way back escapes.
inline void check_round_trip(const tuya::Message& message, const FuzzDevice& device) {
    if (device.cipher().version() < tuya::VERSION_3_3 || message.payload.is_binary() ||
        message.payload.is_string()) {
        return;
    }
    const tuya::Message again(message.command, message.payload, message.sequence, &device);
    const std::string frame = again.bytes();
    // A ciphertext whose first word is below 256 reads as a return code.
    if (frame.size() >= 20 && word_at(frame, 16) < 256) return;
    const tuya::Message back = tuya::Message::from_bytes(frame, &device.cipher());
    FUZZ_CHECK(back.command == message.command);
    FUZZ_CHECK(back.sequence == message.sequence);
    FUZZ_CHECK(tuya::compact_json(back.payload) == tuya::compact_json(message.payload));
    FUZZ_CHECK(holds_nan(message.payload) || back.payload == message.payload);
}

inline void parse_one(std::string_view frame, const FuzzDevice& device) {
    std::optional<tuya::Message> message;
    try {
        message.emplace(tuya::Message::from_bytes(frame, &device.cipher()));
    } catch (const tuya::InvalidMessage&) {
        return;
    } catch (const tuya::MessageDecodeFailed&) {
        return;
    }
    FUZZ_CHECK(message->device == nullptr && !message->encrypt);
    FUZZ_CHECK(!message->payload.is_null());
    const std::string repr = message->repr();
    FUZZ_CHECK(repr.starts_with("Message(0x") && !tuya::utf8_error(repr));
    check_round_trip(*message, device);
}

inline int from_bytes_one_input(const FuzzDevice& device, const std::uint8_t* data,
                                std::size_t size) {
    silence_log();
    const std::string_view frame = as_text(data, size);
    parse_one(frame, device);
    if (size >= 20) {
        const std::uint64_t trailer = 8 + std::uint64_t{word_at(frame, 12)};
        if (trailer + 4 <= size) {
            std::string fixed(frame);
            const std::uint32_t sum = tuya::crc(std::string_view(fixed).substr(0, trailer));
            for (int i = 0; i < 4; ++i) fixed[trailer + i] = static_cast<char>(sum >> (24 - 8 * i));
            parse_one(fixed, device);
        }
    }
    return 0;
}

}  // namespace dustel::fuzz
