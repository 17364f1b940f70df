/*
 * Converts between the scheduler's data and the bridge's payloads, keeping no state: a view
 * becomes the next clean's time, a run record becomes a result, and the switch's text becomes a
 * pause request.
 */
#include "daemon/bridge/schedules_payload.hpp"

namespace dustel::mqtt {

using tuya::Json;

std::string next_cleaning_payload(const Json& view) {
    // The times carry the zone's offset, which changes with the seasons: compared as instants,
    // not as text.
    std::optional<schedules::Instant> earliest;
    std::string text = NO_TIME;
    for (const Json& schedule : view.value("schedules", Json::array())) {
        if (schedule.value("action", "") != "clean") continue;
        const auto next = schedule.find("next_run");
        if (next == schedule.end() || !next->is_string()) continue;
        const auto instant = schedules::parse_rfc3339(next->get_ref<const std::string&>());
        // 09:00+02:00 (07:00 UTC) beats 08:30+01:00 (07:30 UTC), though its text sorts later. A
        // time that does not parse is skipped.
        if (instant && (!earliest || *instant < *earliest)) {
            earliest = instant;
            text = next->get<std::string>();
        }
    }
    return text;
}

Json run_result(const schedules::RunRecord& run, const schedules::TimeZone& zone) {
    Json result = Json::object();
    result["schedule"] = run.schedule;
    result["time"] = zone.rfc3339(run.time);
    result["outcome"] = schedules::outcome_name(run.outcome);
    if (!run.reason.empty()) result["message"] = run.reason;
    return result;
}

std::optional<bool> pause_of(std::string_view payload) {
    // The sense is inverted: ON means the schedules run, so pause is false. Other spellings, such
    // as "on", give nothing.
    if (payload == "ON") return false;
    if (payload == "OFF") return true;
    return std::nullopt;
}

}  // namespace dustel::mqtt
