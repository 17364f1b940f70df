// The keep-alive: a ping every interval; a ping left without a pong means a dead link.
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>

#include "tuya/client/connection.hpp"
#include "tuya/client/device.hpp"
#include "tuya/codec/duration_text.hpp"

namespace tuya {

asio::awaitable<void> TuyaDevice::keep_alive(std::shared_ptr<Connection> connection) {
    auto self = shared_from_this();
    asio::steady_timer timer(executor_);
    // The chain belongs to its connection: once that has ended, a newer connection has its
    // own chain, and this one must not disconnect it.
    while (is_current(connection)) {
        last_ping_ = wall_clock_seconds();
        ping_started_ = std::chrono::steady_clock::now();
        co_await _async_send(
            Message(Message::PING_COMMAND, nullptr, 0, version() >= VERSION_3_3 ? this : nullptr));
        timer.expires_after(options_.ping_interval);
        co_await timer.async_wait(asio::use_awaitable);
        if (!is_current(connection)) co_return;
        if (pong_received_ < ping_started_) {
            co_await async_disconnect("no pong within " + duration_text(options_.ping_interval));
            co_return;
        }
        // The link is alive, so a reply still missing two intervals after its request is not
        // coming. Without this, a device that answers pings and nothing else would keep every
        // callback sent to it for as long as the link lasts: one per command, without end.
        drop_unanswered_callbacks(std::chrono::steady_clock::now() - 2 * options_.ping_interval);
    }
}

}  // namespace tuya
