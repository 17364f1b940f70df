#include "daemon/schedules/planner.hpp"

#include <algorithm>
#include <vector>

namespace dustel::schedules {
namespace {

using namespace std::chrono;

// Zones are from 12 hours behind UTC to 14 ahead: the moment of a wall-clock time lies within
// this span around it read as UTC, and no zone changes its clocks twice within it.
constexpr seconds MOST_AHEAD = hours(14);
constexpr seconds MOST_BEHIND = hours(12);

}  // namespace

Instant wall_clock_instant(const TimeZone& zone, local_days date, minutes time) {
    // The wall-clock time read as if it were UTC; the moment is this less the offset in force.
    const Instant wall{date.time_since_epoch() + time};
    std::vector<seconds> offsets = {zone.offset_at(wall - MOST_AHEAD), zone.offset_at(wall),
                                    zone.offset_at(wall + MOST_BEHIND)};
    std::optional<Instant> first;
    for (const seconds offset : offsets) {
        const Instant moment = wall - offset;
        if (zone.offset_at(moment) == offset && (!first || moment < *first)) first = moment;
    }
    if (first) return *first;

    // Skipped by a change forward: the wall clock reads before `wall` at the earlier candidate
    // and after it at the later one. The change is the first moment at which it reads `wall` or
    // later, found by halving the span between them.
    const auto [smallest, largest] = std::minmax_element(offsets.begin(), offsets.end());
    Instant before = wall - *largest;  // the clock reads earlier than `wall`
    Instant after = wall - *smallest;  // the clock reads later
    while (after - before > seconds(1)) {
        const Instant middle = before + (after - before) / 2;
        if (middle + zone.offset_at(middle) >= wall)
            after = middle;
        else
            before = middle;
    }
    return after;
}

std::optional<Instant> next_run(const TimeZone& zone, system_clock::time_point now,
                                const Schedule& schedule) {
    if (!schedule.enabled || schedule.days.none()) return std::nullopt;
    const Instant from = ceil<seconds>(now);
    const local_days today{floor<days>(from + zone.offset_at(from)).time_since_epoch()};
    // A week and a day cover every weekday after today's run has passed; the day before today
    // covers a moment that a change of the clocks puts before its date.
    for (local_days date = today - days(1); date <= today + days(8); date += days(1)) {
        if (!schedule.on(weekday(date))) continue;
        const Instant run = wall_clock_instant(zone, date, schedule.time);
        if (run >= from) return run;
    }
    return std::nullopt;
}

}  // namespace dustel::schedules
