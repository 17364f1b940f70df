#pragma once
// Every setting of a device's link, given once at construction: where it is, how it speaks,
// and each interval and limit of the connection. Tests shorten the intervals to milliseconds.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "tuya/codec/log.hpp"
#include "tuya/codec/version.hpp"

namespace tuya {

struct DeviceOptions {
    std::uint16_t port = 6668;
    /// Sent as "gwId"; the device id when not given or empty.
    std::optional<std::string> gateway_id = std::nullopt;
    ProtocolVersion version = VERSION_3_3;
    /// Bounds the TCP handshake and, from 3.4 on, the session key's agreement with it.
    std::chrono::milliseconds connect_timeout{10'000};
    /// A ping every interval; a ping left without a pong until the next one is a dead link.
    std::chrono::milliseconds ping_interval{10'000};
    /// The longest a close waits for queued frames to leave.
    std::chrono::milliseconds flush_timeout{2'000};
    /// Data points kept at most; a device has a few dozen, its ids being small numbers.
    std::size_t max_data_points = 1024;
    /// The level of the line that shows the state after each report: INFO where a person
    /// watches the reports go by, DEBUG for a daemon whose journal would fill with them.
    log::Level report_log_level = log::Level::info;
};

}  // namespace tuya
