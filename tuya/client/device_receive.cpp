// The receive loop: frames are read off the connection (frame_end.hpp), parsed, and handed to
// the handlers of their command.
#include <algorithm>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "tuya/client/connection.hpp"
#include "tuya/client/device.hpp"
#include "tuya/codec/errors.hpp"
#include "tuya/codec/log.hpp"
#include "tuya/codec/payloads.hpp"

namespace tuya {

asio::awaitable<void> TuyaDevice::receive_loop(std::shared_ptr<Connection> connection) {
    auto self = shared_from_this();
    while (true) {
        const auto [failure, frame] = co_await connection->async_read_frame();
        // A connection this device closed itself, or one a newer connection replaced, ends
        // quietly: its end is no failure of the link in use.
        if (!is_current(connection)) co_return;
        if (failure) {
            // The peer's close and an over-long frame leave nothing worth reading on this
            // connection: disconnect at once, so that the next send reconnects.
            std::string reason;
            if (failure == asio::error::eof) {
                reason = "closed by the device";
            } else if (failure == asio::error::not_found) {
                reason = "a frame longer than " + std::to_string(Connection::MAX_FRAME) +
                         " bytes from the device";
            } else {
                log::error("Connection to {} failed: {}", display(), failure.message());
                reason = failure.message();
            }
            spawn(executor_, self, async_disconnect(std::move(reason)));
            co_return;
        }
        if (!handle_frame(frame, connection->session_key())) connection->resync(frame);
        // The handler tasks just started run their first step before the next frame is read:
        // a one-shot callback has left the table, and a status reply is merged before the
        // callback for it runs.
        co_await asio::post(executor_, asio::use_awaitable);
    }
}

bool TuyaDevice::handle_frame(std::string_view frame, const FrameKey* session_key) {
    std::optional<Message> message;
    try {
        message.emplace(Message::from_bytes(frame, &cipher_, session_key));
    } catch (const InvalidMessage& e) {
        log::error("Invalid message from {}: {}", display(), e.what());
        return false;
    } catch (const MessageDecodeFailed&) {
        // Its checksum or seal held: a frame the device sent, whatever it holds.
        log::error("Failed to decrypt message from {}", display());
        return true;
    }
    last_heard_ = std::chrono::system_clock::now();
    if (log::enabled(log::Level::debug))
        log::debug("Received message from {}: {}", display(), message->repr());
    // Told before the reply's data points are merged and reported, as a connect used to be told
    // before its status reply: whoever shows both says the link is up, then the state.
    if (!answered_ && answers_as_itself(*message)) {
        answered_ = true;
        answer_subscribers_.notify(connection_generation());
    }
    dispatch(*message);
    return true;
}

void TuyaDevice::dispatch(const Message& message) {
    const auto list = _handlers.find(message.command);
    if (list == _handlers.end()) return;
    // The handlers present now receive the frame, whatever they do to the table meanwhile.
    const auto handlers = list->second;
    // Some 3.4 and 3.5 devices number their replies with a counter of their own instead of the
    // request's number. A reply that no request waits for then answers the oldest request of its
    // command, so that every callback still fires once, for the right request.
    if (version() >= VERSION_3_4) {
        const auto awaits = [&](const auto& handler) {
            return handler->awaited_sequence() == message.sequence;
        };
        if (std::none_of(handlers.begin(), handlers.end(), awaits)) {
            const auto oldest = std::find_if(handlers.begin(), handlers.end(), [](const auto& h) {
                return h->awaited_sequence().has_value();
            });
            if (oldest != handlers.end()) (*oldest)->adopt();
        }
    }
    auto self = shared_from_this();
    for (const auto& handler : handlers) spawn(executor_, handler, (*handler)(message, self));
}

bool TuyaDevice::answers_as_itself(const Message& message) const {
    const bool current = version() >= VERSION_3_4;
    const bool status_reply = message.command == Message::GET_COMMAND ||
                              (current && message.command == Message::GET_COMMAND_NEW);
    return status_reply && reported_data_points(message.payload, current) != nullptr;
}

}  // namespace tuya
