#pragma once
// The daemon's schedules over the page's API: the list with the last runs, and the changes by
// POST, PUT and DELETE, answered from the scheduler. Reached only past the checks every request
// of the API passes (Host, Origin, the server's limits) and its login.
#include <string_view>

#include "daemon/http/message.hpp"
#include "daemon/schedules/scheduler.hpp"

namespace dustel::web {

inline constexpr std::string_view SCHEDULES_PATH = "/api/schedules";

/// Whether `path` is /api/schedules or a path below it.
bool is_schedules_path(std::string_view path);

/// The answer to a request for one of the schedules' paths. Without a scheduler (a daemon that
/// keeps none) each route that exists answers 503.
HttpResponse schedules_answer(schedules::Scheduler* scheduler, const HttpRequest& request);

}  // namespace dustel::web
