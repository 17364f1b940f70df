#pragma once
// When a schedule runs next: a pure function of the zone, the moment asked at and the schedule.
// A run starts at the start of its minute. A wall-clock time that a change of the clocks skips
// runs at the moment of the change (02:30 on the night the clocks jump from 02:00 to 03:00 runs
// at 03:00 new time); one that a change repeats runs once, at its first occurrence.
#include <chrono>
#include <optional>

#include "daemon/schedules/schedule.hpp"
#include "daemon/schedules/time_zone.hpp"

namespace dustel::schedules {

/// The moment wall-clock `time` of `date` happens in `zone`: the first of two when a change of
/// the clocks repeats it, the moment of the change when one skips it.
Instant wall_clock_instant(const TimeZone& zone, std::chrono::local_days date,
                           std::chrono::minutes time);

/// The first run of `schedule` at or after `now`; nothing when it is disabled.
std::optional<Instant> next_run(const TimeZone& zone, std::chrono::system_clock::time_point now,
                                const Schedule& schedule);

}  // namespace dustel::schedules
