#include "daemon/backend/vacuum_activity.hpp"

#include <string>

#include "dustel/dustel.hpp"

namespace dustel::daemon {
namespace {

using Error = ActivityRule::Error;
using Playing = ActivityRule::Playing;

// A fault outranks everything the vacuum says it is doing. "Running" with play/pause off is a
// clean held by a pause; "standby" is where the vacuum stays once a clean ends or is paused
// from a stop, off its dock; "Recharge" is the way back to the dock. Built on first use: the
// model's values are objects of another file, not yet made while this one's statics are.
std::span<const ActivityRule> rules() {
    static const ActivityRule RULES[] = {
        {Error::some, "", Playing::any, "error"},
        {Error::any, WorkStatus::RUNNING.value(), Playing::no, "paused"},
        {Error::any, WorkStatus::RUNNING.value(), Playing::any, "cleaning"},
        {Error::any, WorkStatus::RECHARGE_NEEDED.value(), Playing::any, "returning"},
        {Error::any, WorkStatus::CHARGING.value(), Playing::any, "docked"},
        {Error::any, WorkStatus::STAND_BY.value(), Playing::any, "idle"},
        {Error::any, WorkStatus::SLEEPING.value(), Playing::any, "idle"},
        {Error::any, WorkStatus::COMPLETED.value(), Playing::any, "idle"},
    };
    return RULES;
}

const tuya::Json* find(const tuya::Json& dps, std::string_view id) {
    if (!dps.is_object()) return nullptr;
    const auto found = dps.find(std::string(id));
    return found == dps.end() ? nullptr : &*found;
}

bool holds(const ActivityRule& rule, const tuya::Json& dps) {
    if (rule.error != Error::any) {
        const tuya::Json* code = find(dps, Dustel::ERROR_CODE);
        // A vacuum that reports no error code, or an empty one, reports no fault.
        const bool some = code && !code->is_null() && *code != ErrorCode::NO_ERROR.str() &&
                          *code != "" && *code != 0;
        if (some != (rule.error == Error::some)) return false;
    }
    if (!rule.work_status.empty()) {
        const tuya::Json* status = find(dps, Dustel::WORK_STATUS);
        if (!status || !status->is_string() ||
            status->get_ref<const std::string&>() != rule.work_status)
            return false;
    }
    if (rule.playing != Playing::any) {
        const tuya::Json* playing = find(dps, Dustel::PLAY_PAUSE);
        if (!playing || !playing->is_boolean() ||
            playing->get<bool>() != (rule.playing == Playing::yes))
            return false;
    }
    return true;
}

}  // namespace

std::span<const ActivityRule> activity_rules() {
    return rules();
}

std::optional<std::string_view> vacuum_activity(const tuya::Json& dps) {
    for (const ActivityRule& rule : rules())
        if (holds(rule, dps)) return rule.activity;
    return std::nullopt;
}

}  // namespace dustel::daemon
