// Connecting, disconnecting and sending frames.
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <utility>

#include "tuya/client/connection.hpp"
#include "tuya/client/device.hpp"
#include "tuya/client/name_lookup.hpp"
#include "tuya/client/tcp_connect.hpp"
#include "tuya/client/use_tuple.hpp"
#include "tuya/codec/log.hpp"
#include "tuya/codec/sealed_frame.hpp"

namespace tuya {

asio::awaitable<void> TuyaDevice::async_connect(ReplyCallback callback) {
    auto self = shared_from_this();
    // A send made while another task connects waits for that connect, instead of opening a
    // further one.
    while (connecting_) co_await connect_done_.async_wait(use_tuple);
    if (_connected) co_return;

    log::debug("Connecting to {}", display());
    // The timeout bounds the TCP handshake and, from 3.4 on, the session key's agreement with it.
    const auto deadline = std::chrono::steady_clock::now() + timeout();
    connecting_ = true;
    answered_ = false;
    std::shared_ptr<Connection> connection;
    try {
        // The handshake runs on the loop, which serves everything else meanwhile; a disconnect
        // closes the socket and so ends the attempt.
        const auto dialing = std::make_shared<asio::ip::tcp::socket>(executor_);
        const auto lookup = std::make_shared<NameLookup>(executor_);
        stop_dialing_ = [dialing, lookup] {
            lookup->cancel();
            std::error_code ignored;
            dialing->close(ignored);
        };
        // A host name is looked up before the timeout starts, as a connect always did; the
        // loop runs on meanwhile, and a disconnect ends the lookup too.
        const asio::ip::address_v4 address = co_await lookup->async_look_up(host_);
        co_await async_tcp_connect(*dialing, {address, port()}, timeout());
        stop_dialing_ = nullptr;
        connection = std::make_shared<Connection>(std::move(*dialing), ++generation_,
                                                  options_.flush_timeout, frame_suffix(version()));
        connection->start();
        connection_ = connection;
        // Attaching takes a turn of the loop, during which other tasks run while the device does
        // not yet count as connected; so does agreeing a session key.
        if (version() >= VERSION_3_4) co_await agree_session_key(connection, deadline);
        co_await asio::post(executor_, asio::use_awaitable);
    } catch (...) {
        stop_dialing_ = nullptr;
        connecting_ = false;
        connect_done_.cancel();
        if (connection) connection->close();
        throw;
    }
    connecting_ = false;
    connect_done_.cancel();
    if (connection->closing()) co_return;  // disconnected while attaching

    _connected = true;
    link_subscribers_.notify(LinkEvent{true, {}, connection->generation()});
    // In this order: the caller's own frames go out first, then the ping, then the query.
    spawn(executor_, self, receive_loop(connection));
    spawn(executor_, self, keep_alive(connection));
    spawn(executor_, self, status_query(connection, std::move(callback)));
}

asio::awaitable<void> TuyaDevice::status_query(std::shared_ptr<Connection> connection,
                                               ReplyCallback callback) {
    // Like the keep-alive, the query belongs to the connection that started it: once that has
    // ended (a stop that disconnects right after its last command, say), sending it would open
    // a connection nobody asked for.
    if (is_current(connection)) co_await async_get(std::move(callback));
}

asio::awaitable<void> TuyaDevice::async_disconnect() {
    end_link("disconnected by the client");
    co_return;
}

asio::awaitable<void> TuyaDevice::async_disconnect(std::string reason) {
    end_link(std::move(reason));
    co_return;
}

void TuyaDevice::end_link(std::string reason) {
    log::debug("Disconnected from {}", display());
    const bool was_connected = _connected;
    const bool had_answered = answered_;
    _connected = false;
    answered_ = false;
    // A connect still in its handshake ends with it.
    if (const auto stop = std::exchange(stop_dialing_, nullptr)) stop();
    last_pong_ = 0;
    pong_received_ = {};
    if (connection_) {
        drop_reply_callbacks(connection_->generation());
        connection_->close();
    }
    // A disconnect of a device already disconnected changes nothing worth telling.
    if (was_connected)
        link_subscribers_.notify(
            LinkEvent{false, std::move(reason), connection_generation(), had_answered});
}

const FrameKey* TuyaDevice::session_key() const {
    return connection_ ? connection_->session_key() : nullptr;
}

asio::awaitable<void> TuyaDevice::_async_send(Message message) {
    co_await async_connect();
    if (log::enabled(log::Level::debug)) log::debug("Sending to {}: {}", display(), message.repr());
    connection_->send(message.bytes());
}

bool TuyaDevice::is_current(const std::shared_ptr<Connection>& connection) const {
    return _connected && connection_ == connection && !connection->closing();
}

std::uint64_t TuyaDevice::connection_generation() const {
    return connection_ ? connection_->generation() : 0;
}

asio::awaitable<void> TuyaDevice::async_wait_closed() {
    if (auto connection = connection_; connection && connection->closing())
        co_await connection->async_wait_closed();
}

}  // namespace tuya
