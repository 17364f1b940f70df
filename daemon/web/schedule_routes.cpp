#include "daemon/web/schedule_routes.hpp"

#include <optional>
#include <system_error>
#include <variant>

#include "daemon/http/log.hpp"
#include "daemon/web/api_answers.hpp"

namespace dustel::web {
namespace {

using schedules::EditOutcome;
using tuya::Json;

enum class Route { list, pause, resume, one };

// The route, the methods it takes and the id it names; nothing for a path that is none.
struct Target {
    Route route;
    std::string_view allowed;
    std::string_view id{};
};

std::optional<Target> target_of(std::string_view path) {
    const std::string_view rest = path.substr(SCHEDULES_PATH.size());
    if (rest.empty()) return Target{Route::list, "GET, HEAD, POST"};
    if (rest == "/pause") return Target{Route::pause, "POST"};
    if (rest == "/resume") return Target{Route::resume, "POST"};
    const std::string_view id = rest.substr(1);
    if (id.empty() || id.find('/') != std::string_view::npos) return std::nullopt;
    return Target{Route::one, "PUT, DELETE", id};
}

bool takes(const Target& target, std::string_view method) {
    switch (target.route) {
        case Route::list:
            return method == "GET" || method == "HEAD" || method == "POST";
        case Route::one:
            return method == "PUT" || method == "DELETE";
        case Route::pause:
        case Route::resume:
            break;
    }
    return method == "POST";
}

HttpResponse not_found() {
    return error_response(404, "no schedule has that id");
}

HttpResponse edit_answer(const EditOutcome& outcome, unsigned stored_status) {
    switch (outcome.kind) {
        case EditOutcome::Kind::stored:
            return json_response_of(stored_status, outcome.schedule);
        case EditOutcome::Kind::invalid:
            return json_response_of(
                400, Json{{"error", outcome.error.text()}, {"field", outcome.error.field}});
        case EditOutcome::Kind::not_found:
            break;
    }
    return not_found();
}

HttpResponse change(schedules::Scheduler& scheduler, const Target& target,
                    const HttpRequest& request) {
    if (target.route == Route::one && request.method == "DELETE") {
        if (!scheduler.remove(target.id)) return not_found();
        return json_response_of(200, Json{{"removed", target.id}});
    }
    // A change comes as a JSON object, also where its body says nothing (pause, resume): that
    // type is what a form of another site cannot send.
    auto body = json_body(request);
    if (auto* refusal = std::get_if<HttpResponse>(&body)) return std::move(*refusal);
    const Json& object = std::get<Json>(body);
    switch (target.route) {
        case Route::list:
            return edit_answer(scheduler.add(object), 201);
        case Route::one:
            return edit_answer(scheduler.replace(target.id, object), 200);
        case Route::pause:
        case Route::resume:
            break;
    }
    scheduler.set_paused(target.route == Route::pause);
    return json_response_of(200, scheduler.view(false));
}

}  // namespace

bool is_schedules_path(std::string_view path) {
    return path.starts_with(SCHEDULES_PATH) &&
           (path.size() == SCHEDULES_PATH.size() || path[SCHEDULES_PATH.size()] == '/');
}

HttpResponse schedules_answer(schedules::Scheduler* scheduler, const HttpRequest& request) {
    const auto target = target_of(request.path);
    if (!target) return error_response(404, "not found");
    if (!takes(*target, request.method)) return method_not_allowed(target->allowed);
    // The routes are this daemon's whatever it keeps: a client is told that the schedules are
    // missing here, not that it has the wrong address.
    if (scheduler == nullptr)
        return error_response(503, "this dusteld keeps no schedules: its log says why");
    if (target->route == Route::list && request.method != "POST")
        return json_response_of(200, scheduler->view(true));
    try {
        return change(*scheduler, *target, request);
    } catch (const std::system_error& e) {
        // The scheduler changes nothing that it could not store: nothing is claimed done.
        web_log.error("web page: a change of the schedules from {} is not stored: {}",
                      request.client, e.what());
        return error_response(500, "the change could not be stored, and nothing was changed");
    }
}

}  // namespace dustel::web
