#pragma once
// Body of the from_bytes targets of protocols 3.4 and 3.5. Each input is tried twice: as a
// frame off the wire, which nearly always fails to authenticate and so exercises the framing
// checks; and as the plaintext of a frame that is sealed first under the session key, so that
// the payload paths behind the authentication are reached too. A sealed frame must never be an
// InvalidMessage; every exception but InvalidMessage and MessageDecodeFailed escapes.
#include <optional>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "tuya/codec/cipher.hpp"
#include "tuya/codec/errors.hpp"
#include "tuya/codec/frame_key.hpp"
#include "tuya/codec/literal.hpp"
#include "tuya/codec/message.hpp"
#include "tuya/codec/sealed_frame.hpp"
#include "tuya/codec/utf8.hpp"

namespace dustel::fuzz {

inline constexpr std::string_view SESSION_KEY = "fedcba9876543210";

struct SealedTarget {
    explicit SealedTarget(tuya::ProtocolVersion version)
        : cipher(KEY, version), session(tuya::crypto::bytes_of(SESSION_KEY)) {}

    // true when it parsed
    bool parse(std::string_view frame) const {
        std::optional<tuya::Message> message;
        try {
            message.emplace(tuya::Message::from_bytes(frame, &cipher, &session));
        } catch (const tuya::InvalidMessage&) {
            return false;
        } catch (const tuya::MessageDecodeFailed&) {
            return true;
        }
        FUZZ_CHECK(message->device == nullptr && !message->encrypt);
        FUZZ_CHECK(!message->payload.is_null());
        FUZZ_CHECK(!tuya::utf8_error(message->repr()));
        return true;
    }

    int one_input(const std::uint8_t* data, std::size_t size) const {
        silence_log();
        const std::string_view input = as_text(data, size);
        parse(input);
        const tuya::SealedFrame frame{7, size > 0 ? data[0] : 8u, 0, std::string(input)};
        const std::string sealed = tuya::seal_frame(cipher.version(), session, frame);
        const bool authenticated = parse(sealed);
        FUZZ_CHECK(authenticated);
        return 0;
    }

    tuya::TuyaCipher cipher;
    tuya::FrameKey session;
};

}  // namespace dustel::fuzz
