#include "daemon/web/page_view.hpp"

#include <utility>
#include <variant>
#include <vector>

#include "daemon/backend/report_changes.hpp"
#include "dustel/dustel.hpp"
#include "front/state_json.hpp"

namespace dustel::web {

PageView::PageView(daemon::VacuumBackend& vacuum, BatteryHistory history)
    : vacuum_(vacuum), history_(std::move(history)) {
    const service::VacuumState now = vacuum_.state();
    known_ = now.dps;
    if (now.last_heard) record_battery(*now.last_heard, now.dps);
    watching_ = vacuum_.watch([this](const service::WatchEvent& event) { told(event); });
}

std::string PageView::state_json() const {
    const service::VacuumState now = vacuum_.state();
    return front::status_json(now.device_id, now.address, now.version.text(), now.dps,
                              front::LinkState{now.connected, now.last_heard});
}

std::string PageView::battery_json() const {
    return history_.json(std::chrono::system_clock::now());
}

tuya::Subscription PageView::watch(std::function<void(const PageEvent&)> sink) {
    const unsigned id = next_sink_++;
    sinks_.emplace(id, std::move(sink));
    return tuya::Subscription([this, id] { sinks_.erase(id); });
}

void PageView::told(const service::WatchEvent& event) {
    PageEvent out;
    if (const auto* report = std::get_if<service::ReportEvent>(&event)) {
        record_battery(report->time, report->dps);
        // A refresh that repeats the state tells the page nothing.
        if (daemon::take_report(known_, report->dps).empty()) return;
        out = {"report", front::report_json(front::utc_timestamp(report->time), report->dps)};
    } else {
        const auto& change = std::get<service::LinkEvent>(event);
        tuya::Json link = tuya::Json::object();
        link["connected"] = change.connected;
        if (!change.connected) link["reason"] = change.reason;
        link["time"] = front::utc_timestamp(std::chrono::system_clock::now());
        out = {"link", link.dump()};
    }
    // A sink may end another's subscription (a stream that broke): go over a copy of the ids.
    std::vector<unsigned> ids;
    for (const auto& entry : sinks_) ids.push_back(entry.first);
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
