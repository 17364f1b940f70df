#pragma once
// A completion token for coroutines that returns (error_code, result...) instead of throwing:
// the waits whose failures are expected (closed sockets, cancelled timers) read better so.
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace tuya {

inline constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace tuya
