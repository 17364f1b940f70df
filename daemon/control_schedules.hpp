#pragma once
// dusteld's schedules on its control socket, for dustelctl: the "schedules" requests
// (formats/schedule_requests.hpp) answered by the scheduler's operations, as the page's API and
// the bridge call them.
#include "control/control_server.hpp"
#include "daemon/schedules/scheduler.hpp"
#include "tuya/codec/json.hpp"

namespace dustel::daemon {

/// The reply to one request. Without a scheduler (nullptr: this dusteld has no schedules) every
/// request is answered with an error that says so. A change that cannot be stored is thrown
/// (std::system_error), as the scheduler throws it.
tuya::Json answer_schedules_request(schedules::Scheduler* scheduler, const tuya::Json& request);

/// Serves them on `control`; the scheduler, if any, outlives its clients.
void serve_schedules(control::ControlServer& control, schedules::Scheduler* scheduler);

}  // namespace dustel::daemon
