#pragma once
// The vacuum's state and its reports as one line of JSON each: what `dustelctl status --json`
// and `dustelctl watch --json` print, and what dustel's control socket answers with, so that a
// script reads the same objects whichever way they came.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "tuya/codec/json.hpp"

namespace dustel::formats {

/// How current the state is: dustel's control socket says it with every line, since dustel may
/// have lost the vacuum long before its next command reconnects.
struct LinkState {
    bool connected = false;
    /// When the latest frame from the vacuum came; nothing before the first.
    std::optional<std::chrono::system_clock::time_point> last_heard{};
    bool operator==(const LinkState&) const = default;
};

/// {"id":...,"ip":...,"version":...,"dps":{...},"state":{...}}: the data points as reported and
/// again under their names (only those reported). With `link`, "connected" and "last_heard"
/// (a timestamp, or null) follow "version".
std::string status_json(std::string_view device_id, std::string_view ip, std::string_view version,
                        const tuya::Json& dps, const std::optional<LinkState>& link = std::nullopt);

/// {"time":...,"dps":{...},"state":{...}}: one report, with the time it came. With `link`,
/// "connected" and "last_heard" follow "time".
std::string report_json(const std::string& timestamp, const tuya::Json& dps,
                        const std::optional<LinkState>& link = std::nullopt);

/// "2026-12-16T08:11:43.123Z": UTC, to the millisecond.
std::string utc_timestamp(std::chrono::system_clock::time_point time);

/// The time of a timestamp in that form, the milliseconds optional; nothing for any other text.
std::optional<std::chrono::system_clock::time_point> parse_utc_timestamp(std::string_view text);

}  // namespace dustel::formats
