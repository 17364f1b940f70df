#pragma once
// The blocking TCP connect of a device: resolution (IPv4, not covered by the timeout), then a
// connect bounded by `timeout`. The event loop does nothing else meanwhile.
#include <chrono>
#include <cstdint>
#include <string>

namespace tuya {

/// A connected socket descriptor. A timeout is a ConnectionTimeoutException "Connection timed
/// out"; other failures are std::system_error (refused, unreachable, name not resolved).
int connect_with_timeout(const std::string& host, std::uint16_t port,
                         std::chrono::milliseconds timeout);

}  // namespace tuya
