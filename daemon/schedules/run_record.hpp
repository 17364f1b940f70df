#pragma once
// What became of one run of a schedule, as the history keeps it and the front ends tell it.
#include <optional>
#include <string>
#include <string_view>

#include "daemon/schedules/time_zone.hpp"
#include "tuya/codec/json.hpp"

namespace dustel::schedules {

struct RunRecord {
    enum class Outcome {
        /// The vacuum acknowledged what the schedule sends.
        started,
        /// Not sent, for the reason given: the vacuum was busy, the schedule was withdrawn.
        skipped,
        /// Not done: the vacuum could not be reached in time, or did not take a command.
        failed,
    };
    /// The minute the run was planned for, whenever it went out.
    Instant time{};
    /// The schedule's id.
    std::string schedule{};
    Outcome outcome = Outcome::started;
    /// Why, for people; empty when started.
    std::string reason{};

    bool operator==(const RunRecord&) const = default;
};

/// "started", "skipped", "failed".
std::string_view outcome_name(RunRecord::Outcome outcome);

/// {"time": RFC 3339 in `zone`, "schedule", "outcome", "reason": text or null}.
tuya::Json run_json(const RunRecord& run, const TimeZone& zone);
/// The record run_json wrote, or nothing when `json` is not one.
std::optional<RunRecord> parse_run(const tuya::Json& json);

}  // namespace dustel::schedules
