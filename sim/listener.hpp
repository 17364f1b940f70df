#pragma once
// The device's TCP listener: bound to a loopback address unless told otherwise, it hands every
// accepted socket on.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "sim/sim_log.hpp"

namespace dustel::sim {

class Listener : public std::enable_shared_from_this<Listener> {
  public:
    using Accepted = std::function<void(asio::ip::tcp::socket)>;

    Listener(asio::any_io_executor executor, SimLog log, Accepted on_accept);

    /// Binds `address`:`port` (0: a free port), listens and starts accepting; returns the port
    /// bound. Fails with std::invalid_argument for an address that is not an IP address or not
    /// loopback (unless `allow_non_loopback`), and with std::system_error when it cannot listen.
    std::uint16_t start(const std::string& address, std::uint16_t port, bool allow_non_loopback);
    /// Closes the listener; accepting ends on the executor's next turn.
    void stop();

    /// The address bound by start().
    asio::ip::address address() const { return address_; }

  private:
    asio::awaitable<void> accept_loop();

    asio::any_io_executor executor_;
    SimLog log_;
    Accepted on_accept_;
    asio::ip::tcp::acceptor acceptor_;
    asio::ip::address address_;
    bool running_ = false;
};

}  // namespace dustel::sim
