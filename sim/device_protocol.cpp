#include "sim/device_protocol.hpp"

#include <fmt/core.h>

#include <chrono>
#include <stdexcept>

#include "sim/device_frame.hpp"
#include "tuya/codec/frame_end.hpp"
#include "tuya/codec/json_reader.hpp"
#include "tuya/codec/json_writer.hpp"
#include "tuya/codec/session_key.hpp"
#include "tuya/codec/words.hpp"

namespace dustel::sim {
namespace {

// One byte more than a client buffers, so its read fails just past its limit.
constexpr std::size_t OVER_LONG_FRAME_SIZE = tuya::MAX_FRAME_SIZE + 1;
// Not a multiple of the AES block, not Base64, not UTF-8: no client can make sense of it.
constexpr std::string_view UNDECODABLE_PAYLOAD =
    "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff";

tuya::ProtocolVersion checked_version(tuya::ProtocolVersion version) {
    if (!tuya::parse_supported_version(version.text()))
        throw std::invalid_argument("The simulated vacuum speaks protocol " +
                                    std::string(tuya::SUPPORTED_VERSIONS) + ", not " +
                                    version.text());
    return version;
}

// What a device puts in a report's version header after the version: a CRC, a counter and a
// source id, which a client skips whatever they hold.
std::string report_header(tuya::ProtocolVersion version, std::uint32_t counter) {
    std::string header = version.text();
    tuya::append_word(header, 0xc3a5);
    tuya::append_word(header, counter);
    tuya::append_word(header, 0x0c);
    return header;
}

std::int64_t unix_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Plain JSON text padded so that the whole frame is OVER_LONG_FRAME_SIZE bytes.
std::string over_long_frame(std::uint32_t sequence, std::uint32_t command,
                            std::string_view device_id) {
    std::string text =
        "{\"devId\":" + tuya::compact_json(std::string(device_id)) + ",\"padding\":\"";
    const std::size_t framing = tuya::MESSAGE_PREFIX_SIZE + 4 + tuya::MESSAGE_SUFFIX_SIZE;
    const std::size_t payload_size = OVER_LONG_FRAME_SIZE - framing;
    if (text.size() + 2 < payload_size) text.append(payload_size - text.size() - 2, 'x');
    text += "\"}";
    return device_frame(sequence, command, text);
}

std::string sent_line(const Connection& connection, const tuya::Message& shown,
                      std::uint32_t return_code) {
    std::string line = fmt::format("{} -> {}", connection.peer(), shown.repr());
    if (return_code != 0) line += fmt::format(" with return code {}", return_code);
    return line;
}

bool agreement_command(std::uint32_t command) {
    return command == tuya::SESSION_KEY_START || command == tuya::SESSION_KEY_FINISH;
}

}  // namespace

DeviceProtocol::DeviceProtocol(const SimulatorOptions& options, Faults& faults)
    : options_(options),
      faults_(faults),
      // The cipher refuses any key but 16 ASCII characters, without naming it.
      cipher_(options.local_key, checked_version(options.version)) {}

bool DeviceProtocol::sealed() const {
    return options_.version >= tuya::VERSION_3_4;
}

void DeviceProtocol::open(Connection& connection) const {
    if (sealed()) connection.session = std::make_unique<DeviceSession>(cipher_);
}

Request DeviceProtocol::decode(Connection& connection, std::string_view frame) const {
    if (!connection.session)
        return {read_client_frame(frame, cipher_, options_.version < tuya::VERSION_3_3)};
    tuya::SealedFrame opened = connection.session->open(frame);
    // The agreement's payloads are nonces and proofs: they are kept out of the log.
    if (agreement_command(opened.command))
        return {tuya::Message(opened.command, tuya::Json(), opened.sequence),
                std::move(opened.payload)};
    return {tuya::Message(opened.command, sealed_payload(opened.payload), opened.sequence)};
}

std::optional<std::uint32_t> DeviceProtocol::undecoded_key_start(const Connection& connection,
                                                                 std::string_view frame) const {
    if (!connection.session || connection.session->agreed()) return std::nullopt;
    // The sequence and command from the sealed frame's header, which is in the clear.
    const std::size_t at = options_.version >= tuya::VERSION_3_5 ? 6 : 4;
    if (frame.size() < at + 8 || tuya::read_word(frame, at + 4) != tuya::SESSION_KEY_START)
        return std::nullopt;
    return tuya::read_word(frame, at);
}

std::uint32_t DeviceProtocol::status_command() const {
    return sealed() ? tuya::Message::GET_COMMAND_NEW : tuya::Message::GET_COMMAND;
}

std::uint32_t DeviceProtocol::set_command() const {
    return sealed() ? tuya::Message::SET_COMMAND_NEW : tuya::Message::SET_COMMAND;
}

tuya::Json DeviceProtocol::status_payload(const tuya::Json& dps) const {
    // Devices of 3.5 answer the status query in the wrapper of their reports, 3.4 ones with the
    // data points alone, older ones with the device id too: a client meets them all.
    if (options_.version >= tuya::VERSION_3_5) return report_payload(dps);
    tuya::Json payload = tuya::Json::object();
    if (!sealed()) payload["devId"] = options_.device_id;
    payload["dps"] = dps;
    return payload;
}

tuya::Json DeviceProtocol::report_payload(const tuya::Json& dps) const {
    if (!sealed()) return status_payload(dps);
    tuya::Json data = tuya::Json::object();
    data["dps"] = dps;
    tuya::Json payload = tuya::Json::object();
    payload["protocol"] = 4;
    payload["t"] = unix_seconds();
    payload["data"] = std::move(data);
    return payload;
}

Outgoing DeviceProtocol::frame(Connection& connection, std::uint32_t command,
                               std::uint32_t sequence, const tuya::Json& payload,
                               std::uint32_t return_code) const {
    const bool report = command == tuya::Message::GRATUITOUS_UPDATE;
    // Reports are the device's own initiative and carry its counter whatever the mode.
    if (connection.session && !report) sequence = reply_sequence(connection, sequence);
    const tuya::Message shown(command, payload, sequence);
    Outgoing out;
    out.log_line = sent_line(connection, shown, return_code);
    std::string plain;
    if (connection.session) {
        if (report) plain = report_header(options_.version, ++connection.counter);
        if (!payload.is_null()) plain += tuya::compact_json(payload);
    }
    if (faults_.over_long > 0) {
        --faults_.over_long;
        out.bytes = over_long_frame(sequence, command, options_.device_id);
        out.log_line += fmt::format(" sent as an over-long frame of {} bytes", out.bytes.size());
    } else if (faults_.undecodable > 0) {
        --faults_.undecodable;
        out.bytes = connection.session
                        ? connection.session->seal(sequence, command, UNDECODABLE_PAYLOAD)
                        : device_frame(sequence, command, UNDECODABLE_PAYLOAD);
        out.log_line += " sent with an undecodable payload";
    } else if (connection.session) {
        out.bytes = connection.session->seal(sequence, command, plain, return_code);
        if (faults_.bad_crc > 0) {
            --faults_.bad_crc;
            // The last byte of the HMAC or tag, just before the suffix.
            out.bytes[out.bytes.size() - 5] ^= 0x01;
            out.log_line += options_.version >= tuya::VERSION_3_5 ? " sent with a bad tag"
                                                                  : " sent with a bad HMAC";
        }
    } else {
        out.bytes = device_frame(sequence, command,
                                 device_payload(cipher_, command, shown.payload, faults_.plain),
                                 return_code);
        if (faults_.bad_crc > 0) {
            --faults_.bad_crc;
            // The CRC word sits just before the suffix.
            out.bytes[out.bytes.size() - tuya::MESSAGE_SUFFIX_SIZE] ^= 0x01;
            out.log_line += " sent with a bad CRC";
        }
    }
    return out;
}

Outgoing DeviceProtocol::key_start_answer(Connection& connection, std::uint32_t sequence,
                                          std::string_view client_nonce) const {
    Outgoing out;
    out.log_line = fmt::format("{} -> command {} of the session key agreement", connection.peer(),
                               tuya::SESSION_KEY_RESPONSE);
    out.bytes = connection.session->seal(
        reply_sequence(connection, sequence), tuya::SESSION_KEY_RESPONSE,
        connection.session->respond(client_nonce, faults_.wrong_key_proof));
    return out;
}

std::uint32_t DeviceProtocol::reply_sequence(Connection& connection, std::uint32_t request) const {
    return options_.own_sequence ? ++connection.counter : request;
}

tuya::Json DeviceProtocol::sealed_payload(std::string_view plain) const {
    const std::string version = options_.version.text();
    if (plain.size() >= 15 && plain.starts_with(version)) plain.remove_prefix(15);
    if (plain.empty()) return nullptr;
    try {
        return tuya::read_json(plain);
    } catch (const std::invalid_argument&) {
        return tuya::byte_string(plain);
    }
}

}  // namespace dustel::sim
