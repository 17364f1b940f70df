/*
 * Reads and builds the UDP datagrams by which devices are found. Decoding picks the layout from
 * the first word, unwraps it to JSON text, checks that text and copies the known fields into an
 * Announcement. Building runs the other way, from JSON through encryption to a framed datagram.
 * Both directions share one process-wide key, so what the builder makes here the decoder can open.
 */
#include "tuya/codec/discovery.hpp"

#include <stdexcept>

#include "tuya/codec/block_padding.hpp"
#include "tuya/codec/crc.hpp"
#include "tuya/codec/crypto.hpp"
#include "tuya/codec/errors.hpp"
#include "tuya/codec/frame_key.hpp"
#include "tuya/codec/json_reader.hpp"
#include "tuya/codec/json_writer.hpp"
#include "tuya/codec/message.hpp"
#include "tuya/codec/sealed_frame.hpp"
#include "tuya/codec/utf8.hpp"
#include "tuya/codec/words.hpp"

namespace tuya {
namespace {

constexpr std::uint32_t ANNOUNCE_3_3 = 0x13;
constexpr std::uint32_t ANNOUNCE_3_4 = 0x23;

// The fixed key every device and client knows.
const FrameKey& udp_key() {
    // Built on the first call and kept, so the MD5 and the key setup run once; initialization of a
    // local static is thread-safe.
    static const FrameKey key = [] {
        const crypto::Md5Digest digest = crypto::md5(crypto::bytes_of("yGAdlopoPVldABfn"));
        return FrameKey(digest);
    }();
    return key;
}

std::string open_ecb(std::string_view ciphertext) {
    require_whole_blocks(ciphertext);
    std::string plain(ciphertext);
    udp_key().aes().decrypt_blocks(crypto::writable_bytes(plain));
    remove_block_padding(plain);
    return plain;
}

std::string seal_ecb(std::string_view plain) {
    std::string out(plain);
    pad_to_blocks(out, 0);
    udp_key().aes().encrypt_blocks(crypto::writable_bytes(out));
    return out;
}

// The payload of a 55AA datagram: after its return code, up to its CRC, which is checked.
std::string_view payload_55aa(std::string_view datagram) {
    constexpr std::size_t header = MESSAGE_PREFIX_SIZE;
    if (datagram.size() < header + 4 + MESSAGE_SUFFIX_SIZE)
        throw InvalidMessage("too short for a frame");
    // Held in 64 bits so that adding the header to a huge length word cannot wrap round and pass
    // the check below.
    const std::uint64_t length = read_word(datagram, 12);
    // The lower bound keeps the payload size computed at the end from going below zero. Bytes
    // after the declared end are tolerated and ignored.
    if (length < 4 + MESSAGE_SUFFIX_SIZE || datagram.size() < header + length)
        throw InvalidMessage("length field does not fit the datagram");
    // The length counts return code, payload, CRC and suffix. With a 16-byte header and an 8-byte
    // trailer, a 100-byte payload has length 112, and its CRC starts at 16 + 112 - 8 = 120.
    const std::size_t trailer = header + length - MESSAGE_SUFFIX_SIZE;
    if (read_word(datagram, trailer + 4) != MAGIC_SUFFIX)
        throw InvalidMessage("Magic suffix missing from message");
    if (crc(datagram.substr(0, trailer)) != read_word(datagram, trailer))
        throw InvalidMessage("CRC check failed");
    return datagram.substr(header + 4, trailer - header - 4);
}

Json read_object(std::string_view text) {
    if (auto reason = utf8_error(text)) throw std::invalid_argument(*reason);
    Json fields = read_json(text);
    if (!fields.is_object()) throw std::invalid_argument("not a JSON object");
    return fields;
}

// A missing field and one that is not a string both come back empty, so the caller needs one test
// for either.
std::string text_field(const Json& fields, const char* name) {
    const auto found = fields.find(name);
    return found != fields.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

std::optional<Announcement> decode_announcement(std::string_view datagram) {
    if (datagram.size() < 4) throw InvalidMessage("too short for a frame");
    // Declared out here because `text` may view it until the JSON is parsed.
    std::string plain;
    std::string_view text;
    const std::uint32_t prefix = read_word(datagram, 0);
    if (prefix == MAGIC_PREFIX) {
        text = payload_55aa(datagram);
        // 3.1 devices announce in the clear; the others encrypt.
        if (!text.starts_with("{")) {
            plain = open_ecb(text);
            text = plain;
        }
    } else if (prefix == MAGIC_PREFIX_35) {
        SealedFrame frame = open_frame(VERSION_3_5, udp_key(), datagram, true);
        // Our own probe, and other clients', come back to a listener on port 7000.
        if (frame.command == DISCOVERY_PROBE_COMMAND) return std::nullopt;
        plain = std::move(frame.payload);
        text = plain;
    } else {
        throw InvalidMessage("Magic prefix missing from message.");
    }
    Json fields = read_object(text);
    Announcement announcement;
    announcement.id = text_field(fields, "gwId");
    announcement.ip = text_field(fields, "ip");
    if (announcement.id.empty() || announcement.ip.empty())
        throw std::invalid_argument("no \"gwId\" and \"ip\" in the announcement");
    announcement.version = text_field(fields, "version");
    announcement.product_key = text_field(fields, "productKey");
    const auto encrypt = fields.find("encrypt");
    // Only a JSON true counts; the text "true" or the number 1 gives false.
    announcement.encrypted =
        encrypt != fields.end() && encrypt->is_boolean() && encrypt->get<bool>();
    // Moved last, since `encrypt` and the lookups above still read from `fields`.
    announcement.fields = std::move(fields);
    return announcement;
}

std::string discovery_probe(std::string_view client_ip) {
    Json probe = Json::object();
    probe["from"] = "app";
    probe["ip"] = std::string(client_ip);
    return seal_frame(VERSION_3_5, udp_key(),
                      SealedFrame{0, DISCOVERY_PROBE_COMMAND, std::nullopt, compact_json(probe)});
}

std::string announcement_datagram(std::string_view version, const Json& fields) {
    const std::string text = compact_json(fields);
    if (version == "3.5")
        return seal_frame(VERSION_3_5, udp_key(), SealedFrame{0, ANNOUNCE_3_3, 0, text});
    const bool clear = version < "3.3";
    const std::string payload = clear ? text : seal_ecb(text);
    std::string out;
    append_word(out, MAGIC_PREFIX);
    append_word(out, 0);
    // Any version from "3.3" up other than "3.4" and "3.5" gets the 3.3 command.
    append_word(out, clear ? 0 : version == "3.4" ? ANNOUNCE_3_4 : ANNOUNCE_3_3);
    // The leading 4 is the return code, written as zero just below.
    append_word(out, static_cast<std::uint32_t>(4 + payload.size() + MESSAGE_SUFFIX_SIZE));
    append_word(out, 0);
    out += payload;
    // The CRC covers everything appended so far, header included, so it must follow the payload
    // and precede the suffix.
    append_word(out, crc(out));
    append_word(out, MAGIC_SUFFIX);
    return out;
}

}  // namespace tuya
