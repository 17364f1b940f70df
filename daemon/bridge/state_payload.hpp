#pragma once
// The bridge's state message: what Home Assistant's vacuum entity reads (state, fan_speed) and
// what the sensors' templates read (battery_level, error), then every named data point and when
// the vacuum was last heard.
#include <string>

#include "service/vacuum_state.hpp"

namespace dustel::mqtt {

/// {"state":"docked","fan_speed":"Standard","battery_level":100,"error":"no_error",
///  "work_status":"Charging",...,"last_heard":"2026-12-16T08:11:43.123Z"}: null for what the
/// vacuum has not reported.
std::string state_payload(const service::VacuumState& state);

}  // namespace dustel::mqtt
