#pragma once
// The vacuum's state and its reports as one line of JSON each: what `dustelctl status --json`
// and `dustelctl watch --json` print, and what dustel's control socket answers with, so that a
// script reads the same objects whichever way they came.
#include <chrono>
#include <string>
#include <string_view>

#include "tuya/codec/json.hpp"

namespace dustel::front {

/// {"id":...,"ip":...,"version":...,"dps":{...},"state":{...}}: the data points as reported and
/// again under their names (only those reported).
std::string status_json(std::string_view device_id, std::string_view ip, std::string_view version,
                        const tuya::Json& dps);

/// {"time":...,"dps":{...},"state":{...}}: one report, with the time it came.
std::string report_json(const std::string& timestamp, const tuya::Json& dps);

/// "2026-12-16T08:11:43.123Z": UTC, to the millisecond.
std::string utc_timestamp(std::chrono::system_clock::time_point time);

}  // namespace dustel::front
