#pragma once
// What one client of dustel's control socket, and all of them together, can make dustel hold or
// wait for. Whatever they do, the cleaning cycle runs on the same loop and must not wait for
// them. Tests shorten the waits and lower the counts; the program uses the defaults.
#include <chrono>
#include <cstddef>

#include "formats/control_protocol.hpp"

namespace dustel::control {

struct ControlLimits {
    /// Clients at once; one more is told so and closed.
    std::size_t max_clients = 32;
    /// Requests on one connection; dustelctl makes two, a program that polls reconnects.
    std::size_t max_requests = 100;
    /// The longest request line, its newline included.
    std::size_t max_line = formats::MAX_REQUEST_LINE;
    /// Lines waiting for a client that does not read them (a watcher whose reader has stopped):
    /// beyond this the client is dropped rather than buffered for.
    std::size_t max_queued = 256 * 1024;
    /// How long a client may take to send a complete request.
    std::chrono::milliseconds idle{10'000};
    /// How long a closing client's last lines may take to leave.
    std::chrono::milliseconds flush{1'000};
};

}  // namespace dustel::control
