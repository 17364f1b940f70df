#pragma once
// A device's TCP connect on the event loop: the handshake is an asynchronous operation bounded by
// a timer, so that the loop serves everything else while a device that does not answer is tried.
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <string>

namespace tuya {

/// The IPv4 endpoint of `host`: a numeric address as it is, without a resolver; a host name
/// through the C library's resolver, which holds the loop while it looks the name up (one
/// thread, no hidden one). std::system_error when it cannot be resolved.
asio::ip::tcp::endpoint tcp_endpoint(const std::string& host, std::uint16_t port);

/// Opens `socket` and connects it to `host`, within `timeout`. A timeout is a
/// ConnectionTimeoutException "Connection timed out"; other failures are std::system_error
/// (refused, unreachable, name not resolved). Closing the socket, or cancelling the awaiting
/// coroutine, ends the attempt at once with asio::error::operation_aborted.
asio::awaitable<void> async_tcp_connect(asio::ip::tcp::socket& socket, const std::string& host,
                                        std::uint16_t port, std::chrono::milliseconds timeout);

}  // namespace tuya
