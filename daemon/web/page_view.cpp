/*
 * Turns what the backend holds and reports into JSON text for the page. The constructor takes the
 * vacuum's state at that moment as already told, then subscribes; from then on told gets the
 * backend's events, records battery levels, drops a report that changes nothing and passes the
 * rest to the sinks. The state and battery texts are built anew on each call, from the backend and
 * the history.
 */
#include "daemon/web/page_view.hpp"

#include <utility>
#include <variant>
#include <vector>

#include "daemon/backend/report_changes.hpp"
#include "daemon/backend/vacuum_activity.hpp"
#include "dustel/dustel.hpp"
#include "formats/state_json.hpp"

namespace dustel::web {

PageView::PageView(daemon::VacuumBackend& vacuum, BatteryHistory history)
    : vacuum_(vacuum), history_(std::move(history)) {
    const service::VacuumState now = vacuum_.state();
    known_ = now.dps;
    // Recorded under the time the vacuum was last heard, not the present, since the level may be
    // old by now; a vacuum not heard yet gives no entry.
    if (now.last_heard) record_battery(*now.last_heard, now.dps);
    // The callback uses the other members, so watching_ is declared last: it is destroyed first,
    // and no event arrives at a half-destroyed view.
    watching_ = vacuum_.watch([this](const service::WatchEvent& event) { told(event); });
}

namespace {

tuya::Json activity_of(const tuya::Json& dps) {
    const auto activity = daemon::vacuum_activity(dps);
    return activity ? tuya::Json(std::string(*activity)) : tuya::Json(nullptr);
}

// The values each command's argument takes, for the page's selects.
tuya::Json command_values() {
    tuya::Json values = tuya::Json::object();
    for (const auto& command : service::vacuum_commands())
        if (!command.argument.empty()) values[std::string(command.name)] = command.members();
    return values;
}

std::string dumped(const tuya::Json& object) {
    // Values come from the vacuum: text that is not UTF-8 is replaced rather than refused.
    return object.dump(-1, ' ', false, tuya::Json::error_handler_t::replace);
}

}  // namespace

std::string PageView::state_json() const {
    const service::VacuumState now = vacuum_.state();
    tuya::Json state = tuya::Json::parse(
        formats::status_json(now.device_id, now.address, now.version.text(), now.dps,
                             formats::LinkState{now.connected, now.last_heard}));
    state["activity"] = activity_of(now.dps);
    state["commands"] = command_values();
    return dumped(state);
}

std::string PageView::battery_json() const {
    return history_.json(std::chrono::system_clock::now());
}

tuya::Subscription PageView::watch(std::function<void(const PageEvent&)> sink) {
    const unsigned id = next_sink_++;
    sinks_.emplace(id, std::move(sink));
    // The subscription erases its sink through this, so it must end before the view does.
    return tuya::Subscription([this, id] { sinks_.erase(id); });
}

void PageView::told(const service::WatchEvent& event) {
    PageEvent out;
    if (const auto* report = std::get_if<service::ReportEvent>(&event)) {
        // Comes before the test for a repeat, so that an unchanged level still reaches the history
        // with its new time.
        record_battery(report->time, report->dps);
        // A refresh that repeats the state tells the page nothing.
        if (daemon::take_report(known_, report->dps).empty()) return;
        tuya::Json told = tuya::Json::parse(
            formats::report_json(formats::utc_timestamp(report->time), report->dps));
        // Worked out from the vacuum's whole state, not from this report's data points alone.
        told["activity"] = activity_of(vacuum_.state().dps);
        out = {"report", dumped(told)};
    } else {
        const auto& change = std::get<service::LinkEvent>(event);
        tuya::Json link = tuya::Json::object();
        link["connected"] = change.connected;
        if (!change.connected) link["reason"] = change.reason;
        link["time"] = formats::utc_timestamp(std::chrono::system_clock::now());
        out = {"link", link.dump()};
    }
    // A sink may end another's subscription (a stream that broke): go over a copy of the ids.
    std::vector<unsigned> ids;
    for (const auto& entry : sinks_) ids.push_back(entry.first);
    // Each id is looked up again, as a sink called earlier may have erased it; a sink added
    // meanwhile hears only the next event.
    for (const unsigned id : ids)
        if (const auto found = sinks_.find(id); found != sinks_.end()) found->second(out);
}

void PageView::record_battery(std::chrono::system_clock::time_point time, const tuya::Json& dps) {
    if (!dps.is_object()) return;
    const auto level = dps.find(std::string(Dustel::BATTERY_LEVEL));
    if (level != dps.end() && level->is_number_integer())
        history_.record(time, level->get<long long>());
}

}  // namespace dustel::web
