#pragma once
// What the bridge publishes of the daemon's schedules, and what it takes for them: the next
// clean for Home Assistant's timestamp sensor, each run's outcome on the result topic, and the
// switch's ON and OFF.
#include <optional>
#include <string>
#include <string_view>

#include "daemon/schedules/run_record.hpp"
#include "daemon/schedules/time_zone.hpp"
#include "tuya/codec/json.hpp"

namespace dustel::mqtt {

/// The word a timestamp sensor takes for "not known": no clean is planned.
inline constexpr const char* NO_TIME = "None";

/// The earliest next_run of a clean in `view` (the scheduler's view), as the view gives it:
/// RFC 3339 with the zone's offset. NO_TIME when none is planned (none, all disabled, or paused).
std::string next_cleaning_payload(const tuya::Json& view);

/// A run as the result topic tells it. Not the answer to a command, so it names its schedule
/// where an answer names its topic: {"schedule": id, "time": the minute it was planned for in
/// `zone`, "outcome": "started", "skipped" or "failed", "message": why (when not started)}.
tuya::Json run_result(const schedules::RunRecord& run, const schedules::TimeZone& zone);

/// What the switch's payload asks: whether to pause (OFF) or not (ON); nothing for any other.
std::optional<bool> pause_of(std::string_view payload);

}  // namespace dustel::mqtt
