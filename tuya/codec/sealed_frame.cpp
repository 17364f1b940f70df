/*
 * Builds and opens the authenticated frames of 3.4 and 3.5. seal_frame and open_frame pick the
 * layout by version, and each opener undoes its sealer. At 3.4 the payload is encrypted first and
 * an HMAC then taken over header and ciphertext; at 3.5 one AES-GCM pass does both, with the
 * header as associated data. Both openers check lengths and markers, then authenticity, and only
 * then fill in the SealedFrame, so a frame that fails a check yields nothing but an exception. The
 * cipher, the HMAC key and any IV not passed in come from the caller's FrameKey.
 */
#include "tuya/codec/sealed_frame.hpp"

#include <stdexcept>

#include "tuya/codec/block_padding.hpp"
#include "tuya/codec/errors.hpp"
#include "tuya/codec/words.hpp"

namespace tuya {
namespace {

constexpr std::size_t HMAC_LENGTH = crypto::SHA256_LENGTH;
constexpr std::size_t HEADER = 16;  // prefix, sequence, command, length
constexpr std::size_t HEADER_35 = HEADER_SIZE_35;
constexpr std::size_t AAD_START_35 = 4;  // the associated data: the header after the prefix

// PKCS #7 to whole blocks, then AES-ECB in place. An empty payload is one block of padding, as
// other clients send it: a device that rejects a frame without any ciphertext would leave such a
// ping unanswered, and the keep-alive would drop the link every interval.
void append_ecb(std::string& out, const FrameKey& key, std::string_view plain) {
    const std::size_t start = out.size();
    out.append(plain);
    // Padding counts from `start`, since the header and return code already in `out` are not part
    // of the ciphertext: 5 bytes of payload grow to 16 wherever they begin.
    pad_to_blocks(out, start);
    // The view is taken only after padding, because growing the string may move its buffer.
    key.aes().encrypt_blocks(crypto::writable_bytes(out).subspan(start));
}

// Both forms of an empty payload are read: one block of padding, and no ciphertext at all.
std::string open_ecb(const FrameKey& key, std::string_view ciphertext) {
    if (ciphertext.empty()) return {};
    require_whole_blocks(ciphertext);
    std::string plain(ciphertext);
    key.aes().decrypt_blocks(crypto::writable_bytes(plain));
    remove_block_padding(plain);
    return plain;
}

std::string seal_34(const FrameKey& key, const SealedFrame& frame) {
    std::string out;
    out.reserve(HEADER + 4 + frame.payload.size() + crypto::AES_BLOCK_LENGTH + HMAC_LENGTH + 4);
    // Zeros hold the header's place until the padded size, and with it the length field, is known.
    out.append(HEADER, '\0');
    // The return code stays in clear before the ciphertext, but the HMAC still covers it.
    if (frame.return_code) append_word(out, *frame.return_code);
    append_ecb(out, key, frame.payload);
    put_word(out, 0, MAGIC_PREFIX);
    put_word(out, 4, frame.sequence);
    put_word(out, 8, frame.command);
    // An empty payload without a return code makes `out` 32 bytes here, so the length is 32 - 16 +
    // 32 + 4 = 52 and the whole frame 68 bytes. The header must be complete before the HMAC is
    // taken over it.
    put_word(out, 12, static_cast<std::uint32_t>(out.size() - HEADER + HMAC_LENGTH + 4));
    const crypto::Sha256Digest mac = crypto::hmac_sha256(key.bytes(), crypto::bytes_of(out));
    out.append(reinterpret_cast<const char*>(mac.data()), mac.size());
    append_word(out, MAGIC_SUFFIX);
    return out;
}

std::string seal_35(const FrameKey& key, const SealedFrame& frame, const std::optional<GcmIv>& iv) {
    std::string plain;
    if (frame.return_code) append_word(plain, *frame.return_code);
    plain += frame.payload;

    std::string out;
    out.reserve(HEADER_35 + crypto::GCM_IV_LENGTH + plain.size() + crypto::GCM_TAG_LENGTH + 4);
    append_word(out, MAGIC_PREFIX_35);
    out.append(2, '\0');
    append_word(out, frame.sequence);
    append_word(out, frame.command);
    // The suffix is not counted, unlike at 3.4: an empty plaintext gives 12 + 0 + 16 = 28, in a
    // frame of 18 + 28 + 4 = 50 bytes.
    append_word(out, static_cast<std::uint32_t>(crypto::GCM_IV_LENGTH + plain.size() +
                                                crypto::GCM_TAG_LENGTH));
    const GcmIv nonce = iv ? *iv : key.next_iv();
    out.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
    const std::size_t text_start = out.size();
    // Room for the ciphertext, exactly as long as the plaintext, is made before the view is taken;
    // the tag is appended only after the view's last use, as appending may move the buffer.
    out.append(plain.size(), '\0');
    const auto bytes = crypto::writable_bytes(out);
    const crypto::GcmTag tag =
        key.aes().encrypt_gcm(nonce, bytes.subspan(AAD_START_35, HEADER_35 - AAD_START_35),
                              crypto::bytes_of(plain), bytes.subspan(text_start, plain.size()));
    // Clears the joined copy of return code and payload; `frame.payload` itself is untouched.
    crypto::wipe(plain);
    out.append(reinterpret_cast<const char*>(tag.data()), tag.size());
    append_word(out, MAGIC_SUFFIX_35);
    return out;
}

SealedFrame open_34(const FrameKey& key, std::string_view data, bool from_device) {
    if (data.size() < HEADER) throw InvalidMessage("Invalid message header format.");
    if (read_word(data, 0) != MAGIC_PREFIX)
        throw InvalidMessage("Magic prefix missing from message.");
    // Held in 64 bits so that HEADER + length cannot wrap, even for 0xFFFFFFFF.
    const std::uint64_t length = read_word(data, 12);
    // HMAC and suffix alone take 36 bytes; anything less would put mac_start inside the header.
    if (length < HMAC_LENGTH + 4) throw InvalidMessage("Invalid message length");
    if (data.size() < HEADER + length) throw InvalidMessage("Invalid message suffix format.");
    const std::size_t mac_start = HEADER + length - HMAC_LENGTH - 4;
    if (read_word(data, HEADER + length - 4) != MAGIC_SUFFIX)
        throw InvalidMessage("Magic suffix missing from message");
    const crypto::Sha256Digest mac =
        crypto::hmac_sha256(key.bytes(), crypto::bytes_of(data.substr(0, mac_start)));
    if (!crypto::equal(mac, crypto::bytes_of(data.substr(mac_start, HMAC_LENGTH))))
        throw FrameAuthenticationFailed("HMAC check failed");

    SealedFrame frame;
    frame.sequence = read_word(data, 4);
    frame.command = read_word(data, 8);
    std::string_view body = data.substr(HEADER, mac_start - HEADER);
    // Ciphertext comes in whole blocks, so a device's return code is what is left over.
    if (from_device && body.size() % crypto::AES_BLOCK_LENGTH == 4) {
        // A 20-byte body leaves 20 % 16 = 4: a return code and one block. A 4-byte body is a
        // return code with an empty payload.
        frame.return_code = read_word(body, 0);
        body.remove_prefix(4);
    }
    frame.payload = open_ecb(key, body);
    return frame;
}

SealedFrame open_35(const FrameKey& key, std::string_view data, bool from_device) {
    if (data.size() < HEADER_35) throw InvalidMessage("Invalid message header format.");
    if (read_word(data, 0) != MAGIC_PREFIX_35)
        throw InvalidMessage("Magic prefix missing from message.");
    // The two bytes after the prefix shift each later field by 2 against 3.4: sequence at 6,
    // command at 10, length at 14.
    const std::uint64_t length = read_word(data, 14);
    // At least 28, or text_size below would wrap around; exactly 28 means an empty plaintext.
    if (length < crypto::GCM_IV_LENGTH + crypto::GCM_TAG_LENGTH)
        throw InvalidMessage("Invalid message length");
    if (data.size() < HEADER_35 + length + 4)
        throw InvalidMessage("Invalid message suffix format.");
    if (read_word(data, HEADER_35 + length) != MAGIC_SUFFIX_35)
        throw InvalidMessage("Magic suffix missing from message");

    const auto bytes = crypto::bytes_of(data);
    const auto iv = bytes.subspan(HEADER_35, crypto::GCM_IV_LENGTH);
    const std::size_t text_start = HEADER_35 + crypto::GCM_IV_LENGTH;
    const std::size_t text_size = length - crypto::GCM_IV_LENGTH - crypto::GCM_TAG_LENGTH;
    std::string plain(text_size, '\0');
    if (!key.aes().decrypt_gcm(iv, bytes.subspan(AAD_START_35, HEADER_35 - AAD_START_35),
                               bytes.subspan(text_start, text_size),
                               bytes.subspan(text_start + text_size, crypto::GCM_TAG_LENGTH),
                               crypto::writable_bytes(plain)))
        throw FrameAuthenticationFailed("Authentication tag check failed");

    SealedFrame frame;
    frame.sequence = read_word(data, 6);
    frame.command = read_word(data, 10);
    // A word below 256 first in a device's plaintext is its return code, as after a 3.3
    // header: JSON and the version header both start far above it.
    if (from_device && plain.size() >= 4 && read_word(plain, 0) < 256) {
        // Plaintext 00 00 00 01 7B 7D gives code 1 and payload {}, while one starting {"dp reads
        // as 0x7B226470 and is kept whole.
        frame.return_code = read_word(plain, 0);
        plain.erase(0, 4);
    }
    frame.payload = std::move(plain);
    return frame;
}

}  // namespace

std::string seal_frame(ProtocolVersion version, const FrameKey& key, const SealedFrame& frame,
                       const std::optional<GcmIv>& iv) {
    // Any version below 3.5 takes the 3.4 layout, where `iv` is ignored.
    return version >= VERSION_3_5 ? seal_35(key, frame, iv) : seal_34(key, frame);
}

SealedFrame open_frame(ProtocolVersion version, const FrameKey& key, std::string_view frame,
                       bool from_device) {
    return version >= VERSION_3_5 ? open_35(key, frame, from_device)
                                  : open_34(key, frame, from_device);
}

}  // namespace tuya
