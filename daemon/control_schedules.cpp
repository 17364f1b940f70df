/*
 * Answers the schedules requests that arrive on the control socket. serve_schedules registers the
 * handler, and answer_schedules_request reads "do", checks the members that operation allows,
 * calls the scheduler and shapes the reply. Refusals carry "error", sometimes with "field" or
 * "not_found" beside it, while edits and pauses that succeed carry "ok". The checks run before the
 * scheduler is called, so a request refused by them changes nothing.
 */
#include "daemon/control_schedules.hpp"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>

#include "formats/schedule_requests.hpp"
#include "tuya/codec/literal.hpp"

namespace dustel::daemon {
namespace {

using schedules::EditOutcome;
using tuya::Json;

Json error(std::string text) {
    return Json{{"error", std::move(text)}};
}

// Members a request may not carry are refused, as the control socket's own requests refuse
// them: a misspelt "id" would otherwise read as a request without one.
std::optional<std::string> unknown_member(const Json& request,
                                          std::initializer_list<std::string_view> members) {
    // "op" and "do" are accepted in every request; the caller lists only what its operation adds.
    // With an empty list, {"op":...,"do":"pause","id":"x"} is refused for its "id".
    for (const auto& [name, value] : request.items())
        if (name != "op" && name != "do" &&
            std::find(members.begin(), members.end(), name) == members.end())
            return "unknown member " + tuya::literal_text(name) + " in a schedules request";
    return std::nullopt;
}

Json not_found(const std::string& id) {
    Json reply = error("no schedule has the id " + tuya::literal_text(id));
    // Lets a caller tell a missing schedule from other errors without reading the text.
    reply["not_found"] = true;
    return reply;
}

// Shapes the reply for adding, enabling and disabling. The id is used only when the outcome is
// not_found; a stored schedule is returned as the scheduler gives it, and an invalid one names the
// field at fault.
Json edited(const EditOutcome& outcome, const std::string& id) {
    switch (outcome.kind) {
        case EditOutcome::Kind::stored:
            return Json{{"ok", true}, {"schedule", outcome.schedule}};
        case EditOutcome::Kind::invalid: {
            Json reply = error(outcome.error.text());
            reply["field"] = outcome.error.field;
            return reply;
        }
        case EditOutcome::Kind::not_found:
            break;
    }
    return not_found(id);
}

}  // namespace

Json answer_schedules_request(schedules::Scheduler* scheduler, const Json& request) {
    // A daemon without schedules still answers, so this test must stay ahead of every use of the
    // pointer.
    if (!scheduler) return error("this dusteld runs without schedules; its journal says why");
    const auto what = request.find("do");
    if (what == request.end() || !what->is_string())
        return error(
            "a schedules request says what to \"do\": list, add, remove, enable, disable, pause "
            "or resume");
    const auto& name = what->get_ref<const std::string&>();
    if (name == "list" || name == "pause" || name == "resume") {
        if (auto unknown = unknown_member(request, {})) return error(*unknown);
        if (name == "list") return scheduler->view(true);
        scheduler->set_paused(name == "pause");
        // Reports what the scheduler now says, not what was asked.
        return Json{{"ok", true}, {"paused", scheduler->paused()}};
    }
    if (name == "add") {
        if (auto unknown = unknown_member(request, {"schedule"})) return error(*unknown);
        const auto schedule = request.find("schedule");
        if (schedule == request.end())
            return error("an add request carries the \"schedule\" to add");
        // The schedule's content is left to the scheduler to judge, and an add has no id to pass
        // on.
        return edited(scheduler->add(*schedule), "");
    }
    if (name == "remove" || name == "enable" || name == "disable") {
        if (auto unknown = unknown_member(request, {"id"})) return error(*unknown);
        const auto id = request.find("id");
        if (id == request.end() || !id->is_string())
            return error("to " + name + ", a schedules request names the schedule's \"id\"");
        const auto& text = id->get_ref<const std::string&>();
        // Only "enable" and "disable" reach set_enabled, and the comparison gives the flag: true
        // for "enable", false for "disable".
        if (name != "remove") return edited(scheduler->set_enabled(text, name == "enable"), text);
        if (!scheduler->remove(text)) return not_found(text);
        return Json{{"ok", true}, {"id", text}};
    }
    return error("a schedules request cannot " + tuya::literal_text(name) +
                 "; it may list, add, remove, enable, disable, pause or resume");
}

void serve_schedules(control::ControlServer& control, schedules::Scheduler* scheduler) {
    // The handler keeps the raw pointer, so a scheduler that is not null must outlive the last
    // request served here.
    control.serve(std::string(formats::SCHEDULES_OP), [scheduler](const Json& request) {
        return answer_schedules_request(scheduler, request);
    });
}

}  // namespace dustel::daemon
