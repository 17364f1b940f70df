#pragma once
// A device's TCP connect on the event loop: the handshake is an asynchronous operation bounded by
// a timer, so that the loop serves everything else while a device that does not answer is tried.
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>

namespace tuya {

/// Opens `socket` and connects it to `endpoint`, within `timeout`. A timeout is a
/// ConnectionTimeoutException "Connection timed out"; other failures are std::system_error
/// (refused, unreachable). Closing the socket, or cancelling the awaiting coroutine, ends the
/// attempt at once with asio::error::operation_aborted.
asio::awaitable<void> async_tcp_connect(asio::ip::tcp::socket& socket,
                                        asio::ip::tcp::endpoint endpoint,
                                        std::chrono::milliseconds timeout);

}  // namespace tuya
