/*
 * Builds the frames a device sends and checks and decodes those a client sends, keeping no state
 * between calls. For sending, device_payload() turns JSON into bytes and device_frame() wraps them
 * with header, checksum and suffix. read_client_frame() goes the other way, testing the framing
 * before it decrypts or parses anything.
 */
#include "sim/device_frame.hpp"

#include <fmt/core.h>

#include <stdexcept>

#include "tuya/codec/crc.hpp"
#include "tuya/codec/errors.hpp"
#include "tuya/codec/json_reader.hpp"
#include "tuya/codec/json_writer.hpp"
#include "tuya/codec/utf8.hpp"
#include "tuya/codec/words.hpp"

namespace dustel::sim {

using tuya::append_word;
using tuya::read_word;

std::string device_frame(std::uint32_t sequence, std::uint32_t command, std::string_view payload,
                         std::optional<std::uint32_t> return_code) {
    // A return code of 0 is still written; only an absent one takes no space. With a code and a
    // 10-byte payload the length field is 4 + 10 + 8 = 22, and the whole frame 38 bytes.
    const std::size_t code_size = return_code ? 4 : 0;
    std::string out;
    out.reserve(tuya::MESSAGE_PREFIX_SIZE + code_size + payload.size() + tuya::MESSAGE_SUFFIX_SIZE);
    append_word(out, tuya::MAGIC_PREFIX);
    append_word(out, sequence);
    append_word(out, command);
    append_word(out,
                static_cast<std::uint32_t>(code_size + payload.size() + tuya::MESSAGE_SUFFIX_SIZE));
    if (return_code) append_word(out, *return_code);
    out += payload;
    // The checksum covers all that has been appended so far, so it must come after the payload and
    // before the suffix.
    append_word(out, tuya::crc(out));
    append_word(out, tuya::MAGIC_SUFFIX);
    return out;
}

std::string device_payload(const tuya::TuyaCipher& cipher, std::uint32_t command,
                           const tuya::Json& payload, bool plain) {
    // Binary payloads go out as they are, never encrypted, whatever the command or version.
    if (payload.is_binary()) {
        const auto& bytes = payload.get_binary();
        return std::string(bytes.begin(), bytes.end());
    }
    std::string text = tuya::compact_json(payload);
    const bool clear_status =
        command == tuya::Message::GET_COMMAND && cipher.version() < tuya::VERSION_3_3;
    if (plain || clear_status) return text;
    return cipher.encrypt(command, text);
}

tuya::Message read_client_frame(std::string_view frame, const tuya::TuyaCipher& cipher,
                                bool accept_payload_crc) {
    constexpr std::size_t framing = tuya::MESSAGE_PREFIX_SIZE + tuya::MESSAGE_SUFFIX_SIZE;
    // Guarantees the 24 bytes that the fixed-offset reads below rely on.
    if (frame.size() < framing)
        throw tuya::InvalidMessage(fmt::format("too short for a frame: {} bytes", frame.size()));
    if (read_word(frame, 0) != tuya::MAGIC_PREFIX)
        throw tuya::InvalidMessage("magic prefix missing");
    if (read_word(frame, frame.size() - 4) != tuya::MAGIC_SUFFIX)
        throw tuya::InvalidMessage("magic suffix missing");
    const std::uint32_t sequence = read_word(frame, 4);
    const std::uint32_t command = read_word(frame, 8);
    const std::uint32_t length = read_word(frame, 12);
    // Added in 64 bits: a length of 0xffffffff plus 16 would wrap to 15 in 32 bits.
    if (std::uint64_t{length} + tuya::MESSAGE_PREFIX_SIZE != frame.size())
        throw tuya::InvalidMessage(
            fmt::format("length field {} does not fit a frame of {} bytes", length, frame.size()));

    // In a frame of 30 bytes the checksum starts at 22, which leaves bytes 16 to 21 as the
    // payload.
    const std::size_t trailer = frame.size() - tuya::MESSAGE_SUFFIX_SIZE;
    const std::string_view payload =
        frame.substr(tuya::MESSAGE_PREFIX_SIZE, trailer - tuya::MESSAGE_PREFIX_SIZE);
    const std::uint32_t stored_crc = read_word(frame, trailer);
    const bool crc_ok = stored_crc == tuya::crc(frame.substr(0, trailer)) ||
                        (accept_payload_crc && stored_crc == tuya::crc(payload));
    if (!crc_ok) throw tuya::InvalidMessage("CRC check failed");

    // An empty payload becomes null without reaching the cipher or the JSON reader, neither of
    // which has anything to read.
    if (payload.empty()) return tuya::Message(command, nullptr, sequence);
    // Declared outside the try block because text may point into it until parsing is done.
    std::string plain;
    std::string_view text = payload;
    try {
        plain = cipher.decrypt(command, payload);
        text = plain;
    } catch (const std::invalid_argument&) {
        // Clients send some requests in the clear, the status query below 3.3 among them.
    }
    // Applies to decrypted and clear text alike, so a payload the cipher refused must still be
    // valid UTF-8 and JSON to be accepted.
    if (auto reason = tuya::utf8_error(text))
        throw tuya::InvalidMessage("undecodable payload: " + *reason);
    tuya::Json parsed;
    try {
        parsed = tuya::read_json(text);
    } catch (const std::invalid_argument& e) {
        // Rethrown as InvalidMessage, so that bad JSON reaches the caller as the same type as a
        // framing or checksum error.
        throw tuya::InvalidMessage(std::string("undecodable payload: ") + e.what());
    }
    return tuya::Message(command, std::move(parsed), sequence);
}

}  // namespace dustel::sim
