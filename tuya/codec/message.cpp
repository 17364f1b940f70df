#include "tuya/codec/message.hpp"

#include <chrono>
#include <exception>
#include <stdexcept>

#include "tuya/codec/crc.hpp"
#include "tuya/codec/errors.hpp"
#include "tuya/codec/hex_digits.hpp"
#include "tuya/codec/json_reader.hpp"
#include "tuya/codec/json_writer.hpp"
#include "tuya/codec/literal.hpp"
#include "tuya/codec/log.hpp"
#include "tuya/codec/sealed_frame.hpp"
#include "tuya/codec/utf8.hpp"
#include "tuya/codec/words.hpp"

namespace tuya {
namespace {

// Commands are a few hundred bytes; a rare large payload does not stay resident.
constexpr std::size_t KEPT_PLAINTEXT_CAPACITY = 4096;

// The thread's plaintext buffer for the frame at hand, empty to begin with. One large frame may
// grow it; it is given back at the end however the frame's work ends (a payload that does not
// parse throws), so that what stays held is bounded by the small frames' size.
struct KeptBuffer {
    KeptBuffer() : text(buffer()) { text.clear(); }
    ~KeptBuffer() {
        // Swapped, not assigned: a moved-in short string is copied into the old storage,
        // which would stay.
        if (text.capacity() > KEPT_PLAINTEXT_CAPACITY) std::string().swap(text);
    }
    KeptBuffer(const KeptBuffer&) = delete;
    KeptBuffer& operator=(const KeptBuffer&) = delete;

    static std::string& buffer() {
        thread_local std::string kept;
        return kept;
    }

    std::string& text;
};

// The plaintext a payload stands for: bytes as they are, text as UTF-8, anything else as
// compact JSON.
void append_plain_payload(std::string& out, const Json& payload) {
    if (payload.is_binary()) {
        const auto& bytes = payload.get_binary();
        out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    } else if (payload.is_string()) {
        out += payload.get_ref<const std::string&>();
    } else {
        append_compact_json(out, payload);
    }
}

constexpr std::size_t VERSION_HEADER = 15;  // "3.4" and 12 bytes

// The client puts the version header on its set requests and nothing else; devices put it on
// their reports, with 12 bytes that change (a CRC, a counter, a source id).
bool carries_version_header(std::uint32_t command) {
    return command == Message::SET_COMMAND_NEW;
}

Message received_message(std::uint32_t command, Json payload, std::uint32_t sequence,
                         std::optional<std::uint32_t> return_code) {
    Message message(command, std::move(payload), sequence);
    message.return_code = return_code;
    return message;
}

[[noreturn]] void decode_failed(std::string_view payload, const std::string& reason) {
    log::debug("{}", to_hex(payload));
    log::error("{}", reason);
    try {
        throw std::invalid_argument(reason);
    } catch (...) {
        std::throw_with_nested(MessageDecodeFailed());
    }
}

// Below this depth a payload is taken apart by recursion; deeper parts are left to the
// library, which takes any depth.
constexpr int DISMANTLED_DEPTH = 32;

// Empties containers from the leaves up. The library's destructor moves every member of a
// non-empty container onto a heap-allocated stack before freeing it (its guard against deep
// recursion); for the small trees of frames that stack, its growth and the moves cost as much
// as the parsing of a report. Emptied containers are freed without one.
void dismantle(Json& value, int depth) {
    if (depth > DISMANTLED_DEPTH) return;
    if (value.is_object()) {
        auto& members = value.get_ref<Json::object_t&>();
        for (auto& member : members)
            if (member.second.is_structured()) dismantle(member.second, depth + 1);
        members.clear();
    } else if (value.is_array()) {
        auto& items = value.get_ref<Json::array_t&>();
        for (auto& item : items)
            if (item.is_structured()) dismantle(item, depth + 1);
        items.clear();
    }
}

}  // namespace

Message::~Message() {
    dismantle(payload, 0);
}

Message::Message(std::uint32_t command, Json payload, std::optional<std::uint32_t> sequence,
                 const DeviceView* encrypt_for)
    : command(command),
      payload(payload.is_null() ? byte_string() : std::move(payload)),
      sequence(sequence ? *sequence : monotonic_sequence()),
      encrypt(encrypt_for != nullptr),
      device(encrypt_for) {}

void Message::append_bytes(std::string& out) const {
    if (encrypt && device != nullptr && device->cipher().version() >= VERSION_3_4) {
        const TuyaCipher& cipher = device->cipher();
        SealedFrame frame{sequence, command, std::nullopt, {}};
        if (carries_version_header(command)) {
            frame.payload = cipher.version_text();
            frame.payload.append(VERSION_HEADER - frame.payload.size(), '\0');
        }
        append_plain_payload(frame.payload, payload);
        const FrameKey* key = device->session_key();
        out += seal_frame(cipher.version(), key ? *key : cipher.local_key(), frame);
        return;
    }
    const std::size_t start = out.size();
    out.append(MESSAGE_PREFIX_SIZE, '\0');
    if (encrypt && device != nullptr && device->cipher().version() >= VERSION_3_3) {
        // Written straight into the frame and encrypted where it stands.
        const TuyaCipher& cipher = device->cipher();
        cipher.append_prefix(out, command);
        const std::size_t plain_start = out.size();
        append_plain_payload(out, payload);
        cipher.encrypt_tail(out, plain_start);
    } else if (encrypt && device != nullptr) {
        // The plaintext is built in a buffer kept for the thread: a frame otherwise pays for
        // its allocation and two or three regrowths, as much as for its encryption.
        const KeptBuffer kept;
        append_plain_payload(kept.text, payload);
        device->cipher().append_encrypted(out, command, kept.text);
    } else {
        append_plain_payload(out, payload);
    }
    const std::size_t payload_size = out.size() - start - MESSAGE_PREFIX_SIZE;
    put_word(out, start, MAGIC_PREFIX);
    put_word(out, start + 4, sequence);
    put_word(out, start + 8, command);
    put_word(out, start + 12, static_cast<std::uint32_t>(payload_size + MESSAGE_SUFFIX_SIZE));
    // Devices of 3.3 and up check the header too; older ones only the payload.
    const bool covers_header = device != nullptr && device->cipher().version() >= VERSION_3_3;
    const std::uint32_t checksum =
        crc(std::string_view(out).substr(covers_header ? start : start + MESSAGE_PREFIX_SIZE));
    // Both words in one append: byte by byte, each would check the capacity again.
    const std::size_t trailer = out.size();
    out.append(MESSAGE_SUFFIX_SIZE, '\0');
    put_word(out, trailer, checksum);
    put_word(out, trailer + 4, MAGIC_SUFFIX);
}

std::string Message::bytes() const {
    std::string out;
    // Header, the 3.3 prefix, the writer's room for the payload, padding and trailer: a frame
    // of a usual command is then built without a reallocation.
    out.reserve(MESSAGE_PREFIX_SIZE + VERSION_HEADER + COMPACT_JSON_ROOM + 16 +
                MESSAGE_SUFFIX_SIZE);
    append_bytes(out);
    return out;
}

std::string Message::hex() const {
    return to_hex(bytes());
}

std::string Message::repr() const {
    std::string out = fmt::format("Message(0x{:x}, ", command);
    append_literal(out, payload);
    out += fmt::format(", {}, ", sequence);
    if (device != nullptr) {
        out += "<Device ";
        out += device->display();
        out += '>';
    } else {
        out += "None";
    }
    out += ')';
    return out;
}

Message Message::from_bytes(std::string_view data, const TuyaCipher* cipher,
                            const FrameKey* session_key) {
    if (cipher != nullptr && cipher->version() >= VERSION_3_4)
        return from_sealed_bytes(data, *cipher, session_key ? *session_key : cipher->local_key());
    if (data.size() < MESSAGE_PREFIX_SIZE) throw InvalidMessage("Invalid message header format.");
    if (read_word(data, 0) != MAGIC_PREFIX)
        throw InvalidMessage("Magic prefix missing from message.");
    if (data.size() < MESSAGE_PREFIX_SIZE + 4)
        throw InvalidMessage("Unable to unpack return code.");

    const std::uint32_t sequence = read_word(data, 4);
    const std::uint32_t command = read_word(data, 8);
    const std::uint64_t length = read_word(data, 12);
    // A word below 256 after the header is a device's return code, not payload.
    const bool coded = read_word(data, 16) < 256;
    const std::uint64_t payload_start = coded ? 20 : 16;
    const std::uint64_t trailer = 8 + length;
    if (data.size() < trailer + 8) throw InvalidMessage("Invalid message suffix format.");
    if (read_word(data, trailer + 4) != MAGIC_SUFFIX)
        throw InvalidMessage("Magic suffix missing from message");
    if (crc(data.substr(0, trailer)) != read_word(data, trailer))
        throw InvalidMessage("CRC check failed");

    // A code word that lies past the payload is the checksum of a frame without either.
    std::optional<std::uint32_t> return_code;
    if (coded && trailer >= payload_start) return_code = read_word(data, 16);
    const std::string_view received = trailer > payload_start
                                          ? data.substr(payload_start, trailer - payload_start)
                                          : std::string_view();
    if (received.empty()) return received_message(command, nullptr, sequence, return_code);

    // Decrypted into a buffer kept for the thread, as frames are built: a report otherwise
    // pays for an allocation and a copy of its ciphertext before decrypting it.
    const KeptBuffer kept;
    std::string_view text = received;
    if (cipher != nullptr) {
        try {
            cipher->decrypt(command, received, kept.text);
            text = kept.text;
        } catch (const std::invalid_argument&) {
            // Not encrypted after all: devices send some replies in the clear.
        }
    }
    return received_message(command, parse_payload(text), sequence, return_code);
}

Message Message::from_sealed_bytes(std::string_view data, const TuyaCipher& cipher,
                                   const FrameKey& key) {
    SealedFrame frame;
    try {
        frame = open_frame(cipher.version(), key, data, true);
    } catch (const std::invalid_argument&) {
        // It authenticated, so the padding was sealed wrong: no framing fault of the stream.
        std::throw_with_nested(MessageDecodeFailed());
    }
    std::string_view text = frame.payload;
    // Skipped whatever the 12 bytes hold, as the 3.3 prefix is.
    if (text.size() >= VERSION_HEADER && text.starts_with(cipher.version_text()))
        text.remove_prefix(VERSION_HEADER);
    if (text.empty())
        return received_message(frame.command, nullptr, frame.sequence, frame.return_code);
    return received_message(frame.command, parse_payload(text), frame.sequence, frame.return_code);
}

Json Message::parse_payload(std::string_view text) {
    if (auto reason = utf8_error(text)) decode_failed(text, *reason);
    try {
        return read_json(text);
    } catch (const std::invalid_argument& e) {
        decode_failed(text, e.what());
    }
}

std::uint32_t monotonic_sequence() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

std::string to_hex(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        out += HEX_DIGITS[static_cast<unsigned char>(c) >> 4];
        out += HEX_DIGITS[static_cast<unsigned char>(c) & 0x0F];
    }
    return out;
}

}  // namespace tuya
