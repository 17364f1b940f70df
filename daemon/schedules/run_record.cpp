/*
 * Turns a run's record into JSON and back. Both directions take the outcome's word from
 * outcome_name, so a name changed there changes what is written and what is accepted; parse_run
 * gives nothing as soon as a required member is missing or unreadable.
 */
#include "daemon/schedules/run_record.hpp"

#include <array>

namespace dustel::schedules {
namespace {

using tuya::Json;
using Outcome = RunRecord::Outcome;

// parse_run searches this list, so an outcome left out of it could be written but not read back.
constexpr std::array<Outcome, 3> OUTCOMES = {Outcome::started, Outcome::skipped, Outcome::failed};

}  // namespace

std::string_view outcome_name(Outcome outcome) {
    switch (outcome) {
        case Outcome::started:
            return "started";
        case Outcome::skipped:
            return "skipped";
        case Outcome::failed:
            return "failed";
    }
    return "failed";
}

Json run_json(const RunRecord& run, const TimeZone& zone) {
    return Json{{"time", zone.rfc3339(run.time)},
                {"schedule", run.schedule},
                {"outcome", outcome_name(run.outcome)},
                {"reason", run.reason.empty() ? Json(nullptr) : Json(run.reason)}};
}

std::optional<RunRecord> parse_run(const Json& json) {
    if (!json.is_object()) return std::nullopt;
    // The pointer looks into json and copies nothing; a member of another type counts as missing.
    const auto text = [&](const char* name) -> const std::string* {
        const auto found = json.find(name);
        return found != json.end() && found->is_string() ? &found->get_ref<const std::string&>()
                                                         : nullptr;
    };
    const std::string* time = text("time");
    const std::string* schedule = text("schedule");
    const std::string* outcome = text("outcome");
    if (!time || !schedule || !outcome) return std::nullopt;
    RunRecord run;
    const auto moment = parse_rfc3339(*time);
    if (!moment) return std::nullopt;
    run.time = *moment;
    run.schedule = *schedule;
    const auto found = std::find_if(OUTCOMES.begin(), OUTCOMES.end(),
                                    [&](Outcome o) { return outcome_name(o) == *outcome; });
    if (found == OUTCOMES.end()) return std::nullopt;
    run.outcome = *found;
    // Optional, since run_json writes null for an empty reason: both null and a missing member
    // leave it empty.
    if (const std::string* reason = text("reason")) run.reason = *reason;
    return run;
}

}  // namespace dustel::schedules
