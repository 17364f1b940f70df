// Agreeing a session key on a new 3.4 or 3.5 connection (the exchange is in session_key.hpp).
#include <asio/steady_timer.hpp>
#include <memory>

#include "tuya/client/connection.hpp"
#include "tuya/client/device.hpp"
#include "tuya/codec/duration_text.hpp"
#include "tuya/codec/errors.hpp"
#include "tuya/codec/log.hpp"
#include "tuya/codec/sealed_frame.hpp"
#include "tuya/codec/session_key.hpp"

namespace tuya {
namespace {

std::string as_text(crypto::ByteView bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

asio::awaitable<void> TuyaDevice::agree_session_key(
    std::shared_ptr<Connection> connection, std::chrono::steady_clock::time_point deadline) {
    const FrameKey& local_key = cipher_.local_key();
    const Nonce client_nonce = fresh_nonce();
    // Sent as sealed frames of their own, not as messages: a message's debug line would show
    // the nonces.
    const auto send = [&](std::uint32_t command, std::string payload) {
        log::debug("Sending to {}: command {} of the session key agreement", display(), command);
        connection->send(
            seal_frame(version(), local_key,
                       SealedFrame{next_sequence(), command, std::nullopt, std::move(payload)}));
    };
    send(SESSION_KEY_START, as_text(client_nonce));

    // The read has no deadline of its own: the rest of the connect timeout cancels it. The
    // timer's handler may run after this coroutine is gone, so what it shares lives apart.
    struct Wait {
        bool timed_out = false;
        bool over = false;
    };
    const auto wait = std::make_shared<Wait>();
    asio::steady_timer timer(executor_, deadline);
    timer.async_wait([connection, wait](std::error_code ec) {
        if (ec || wait->over) return;
        wait->timed_out = true;
        connection->cancel_read();
    });
    const struct Over {
        std::shared_ptr<Wait> wait;
        ~Over() { wait->over = true; }
    } over{wait};
    const auto wrong_key = [] {
        return SessionKeyNegotiationFailed(
            "Session key negotiation failed: the device's answer does not match the local key");
    };
    while (true) {
        const auto [failure, bytes] = co_await connection->async_read_frame();
        // The connect's timeout bounds the handshake and the agreement together.
        if (wait->timed_out)
            throw SessionKeyTimeout(
                "no answer to the session-key agreement within " + duration_text(timeout()),
                version());
        if (failure)
            throw SessionKeyNegotiationFailed("Session key negotiation failed: " +
                                              failure.message());
        SealedFrame frame;
        try {
            frame = open_frame(version(), local_key, bytes, true);
        } catch (const FrameAuthenticationFailed&) {
            // A device sealing under another key is one that holds another local key.
            throw wrong_key();
        } catch (const InvalidMessage& e) {
            throw SessionKeyNegotiationFailed(std::string("Session key negotiation failed: ") +
                                              e.what());
        } catch (const std::invalid_argument&) {
            throw wrong_key();
        }
        if (frame.command != SESSION_KEY_RESPONSE) {
            // Nothing can be read before the key is agreed.
            log::debug("Ignored command {} from {}: no session key yet", frame.command, display());
            continue;
        }
        const auto device_nonce =
            check_session_key_response(local_key, client_nonce, frame.payload);
        crypto::wipe(frame.payload);
        if (!device_nonce) throw wrong_key();
        send(SESSION_KEY_FINISH, nonce_proof(local_key, *device_nonce));
        SessionKeyBytes key = derive_session_key(version(), local_key, client_nonce, *device_nonce);
        connection->set_session_key(key);
        crypto::wipe(key);
        log::debug("Agreed a session key with {}", display());
        co_return;
    }
}

}  // namespace tuya
