/*
 * Builds the state message from one VacuumState: the fixed keys come first, then the named data
 * points, then last_heard. That order decides which value wins when names collide.
 */
#include "daemon/bridge/state_payload.hpp"

#include "daemon/backend/vacuum_activity.hpp"
#include "dustel/dustel.hpp"
#include "formats/state_json.hpp"

namespace dustel::mqtt {
namespace {

tuya::Json reported(const tuya::Json& dps, std::string_view id) {
    // Data points that are not an object read as null, like a missing id, so the fixed keys are
    // present in every message.
    if (!dps.is_object()) return nullptr;
    const auto found = dps.find(std::string(id));
    return found == dps.end() ? tuya::Json(nullptr) : *found;
}

}  // namespace

std::string state_payload(const service::VacuumState& now) {
    tuya::Json state = tuya::Json::object();
    const auto activity = daemon::vacuum_activity(now.dps);
    state["state"] = activity ? tuya::Json(std::string(*activity)) : tuya::Json(nullptr);
    state["fan_speed"] = reported(now.dps, Dustel::CLEAN_SPEED);
    state["battery_level"] = reported(now.dps, Dustel::BATTERY_LEVEL);
    state["error"] = reported(now.dps, Dustel::ERROR_CODE);
    const tuya::Json named = now.named();
    if (named.is_object())
        for (const auto& [name, value] : named.items())
            if (!state.contains(name)) state[name] = value;
    state["last_heard"] =
        now.last_heard ? tuya::Json(formats::utc_timestamp(*now.last_heard)) : tuya::Json(nullptr);
    // Values come from the vacuum: text that is not UTF-8 is replaced rather than refused.
    return state.dump(-1, ' ', false, tuya::Json::error_handler_t::replace);
}

}  // namespace dustel::mqtt
