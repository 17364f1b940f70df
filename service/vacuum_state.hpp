#pragma once
// What the vacuum service knows of the vacuum and what its watch stream tells: the types every
// front end takes from it as they are.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "tuya/codec/json.hpp"
#include "tuya/codec/version.hpp"

namespace dustel::service {

/// What the service knows of the vacuum now.
struct VacuumState {
    std::string device_id;
    /// The address as the device was given it, its port and protocol version.
    std::string address;
    std::uint16_t port = 0;
    tuya::ProtocolVersion version = tuya::VERSION_3_3;
    /// The data points as last reported, in the order first reported.
    tuya::Json dps;
    /// The link is up: connected, and the vacuum has answered on the connection as itself.
    bool connected = false;
    /// When the latest frame from the vacuum came; nothing before the first.
    std::optional<std::chrono::system_clock::time_point> last_heard{};

    /// The data points that have a name, under it (formats::named_state).
    tuya::Json named() const;
};

/// What the watch stream tells.
struct ReportEvent {
    std::chrono::system_clock::time_point time;
    tuya::Json dps;
    /// A status reply's: every data point, changed or not; a report carries those that changed.
    bool whole = false;
};
struct LinkEvent {
    /// Up once the vacuum has answered on a connection as itself; down when such a link ends.
    bool connected = false;
    /// Why it ended; empty when it came up.
    std::string reason;
};
using WatchEvent = std::variant<ReportEvent, LinkEvent>;

}  // namespace dustel::service
