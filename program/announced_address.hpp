#pragma once
// `--ip auto` and `ip = auto`: the address and the protocol version a vacuum announces on the
// local network, taken in place of the ones given. Every program takes them the same way.
#include <asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "tuya/codec/version.hpp"

namespace dustel::program {

/// Listens up to `window` for the announcement of `device_id`. When it comes, its address
/// replaces `ip`, and its version replaces `version` when the program speaks it; false when
/// none came in time. A failure to listen (the ports taken) is thrown as std::system_error.
asio::awaitable<bool> async_adopt_announcement(const std::string& device_id,
                                               std::chrono::milliseconds window, std::string& ip,
                                               tuya::ProtocolVersion& version);

}  // namespace dustel::program
