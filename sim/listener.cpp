/*
 * Opens the TCP port and runs a coroutine that passes each accepted socket to the callback.
 * start() checks the address before it touches the acceptor, then spawns the loop, which shares
 * ownership of the listener; stop() clears the running flag and closes the acceptor, which wakes
 * the loop so that it can end.
 */
#include "sim/listener.hpp"

#include <fmt/core.h>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <stdexcept>

namespace dustel::sim {

using asio::ip::tcp;

Listener::Listener(asio::any_io_executor executor, SimLog log, Accepted on_accept)
    : executor_(executor),
      log_(std::move(log)),
      on_accept_(std::move(on_accept)),
      acceptor_(executor) {}

std::uint16_t Listener::start(const std::string& address, std::uint16_t port,
                              bool allow_non_loopback) {
    std::error_code ec;
    address_ = asio::ip::make_address(address, ec);
    if (ec) throw std::invalid_argument("Not an IP address: " + address);
    if (!address_.is_loopback() && !allow_non_loopback)
        throw std::invalid_argument("Refusing to listen on " + address +
                                    ", which is not a loopback address, unless allowed");
    const tcp::endpoint endpoint(address_, port);
    acceptor_.open(endpoint.protocol());
    // Must come before bind: it lets a restarted simulator take its port again while old
    // connections linger in TIME_WAIT.
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    // Set before the loop is spawned, which would otherwise end at its first test.
    running_ = true;
    spawn_logged(
        executor_, [self = shared_from_this()] { return self->accept_loop(); }, log_);
    // Asked of the socket, since for port 0 the system has picked the number.
    return acceptor_.local_endpoint().port();
}

void Listener::stop() {
    running_ = false;
    std::error_code ignored;
    acceptor_.close(ignored);
}

asio::awaitable<void> Listener::accept_loop() {
    while (running_) {
        std::error_code ec;
        tcp::socket socket =
            co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (!running_) co_return;
        if (ec) {
            if (ec == asio::error::operation_aborted) co_return;
            log_(fmt::format("accept failed: {}", ec.message()));
            // Out of descriptors, say: let connections end before trying again.
            asio::steady_timer pause(executor_, std::chrono::milliseconds(100));
            // The wait's own result does not matter; the loop tests the flag again, so a stop
            // during the pause ends it.
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        on_accept_(std::move(socket));
    }
}

}  // namespace dustel::sim
