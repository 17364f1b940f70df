#pragma once
// What a device tells its subscribers: each change of its link, and each report of data points.
#include <chrono>
#include <cstdint>
#include <string>

#include "tuya/codec/json.hpp"

namespace tuya {

struct LinkEvent {
    /// True when a connection has just been attached, false when one has just ended.
    bool connected = false;
    /// Why a connection ended ("closed by the device", "no pong within 10 s", a read error's
    /// text, "disconnected by the client", ...); empty for a connect.
    std::string reason;
    /// The connection concerned (connection_generation() of the device).
    std::uint64_t generation = 0;
    /// For an end: whether the device had answered on that connection as itself
    /// (TuyaDevice::answered()), so that the link was of use; false for a connect.
    bool answered = false;
};

struct ReportEvent {
    /// The data points as the frame carried them: a status reply carries them all, a report
    /// those that changed.
    Json dps;
    /// When the frame arrived.
    std::chrono::system_clock::time_point time;
    /// 8 for a report, 10 or 16 for a status reply.
    std::uint32_t command = 0;
};

}  // namespace tuya
