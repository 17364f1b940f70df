#include "daemon/web/page_view.hpp"

#include <memory>
#include <utility>

#include "daemon/backend/command_request.hpp"
#include "dustel/dustel.hpp"
#include "front/state_json.hpp"

namespace dustel::web {

WebVacuum::WebVacuum(daemon::VacuumBackend& vacuum, BatteryHistory history)
    : vacuum_(vacuum), history_(std::move(history)) {
    const daemon::VacuumSnapshot now = vacuum_.state();
    if (now.last_heard) record_battery(*now.last_heard, now.dps);
    watching_ = vacuum_.watch([this](const daemon::VacuumEvent& event) { told(event); });
}

std::string WebVacuum::state_json() {
    const daemon::VacuumSnapshot now = vacuum_.state();
    return front::status_json(now.device_id, now.address, now.version, now.dps,
                              front::LinkState{now.connected, now.last_heard});
}

std::string WebVacuum::battery_json() {
    return history_.json(std::chrono::system_clock::now());
}

asio::awaitable<CommandOutcome> WebVacuum::command(tuya::Json command) {
    // The page's object is the form the daemon's other front end takes too: one parser, one
    // table of what may be sent.
    const daemon::ParsedCommand parsed = daemon::parse_command_object(command);
    if (!parsed.request)
        co_return CommandOutcome{CommandOutcome::Kind::invalid, 0, "the command " + parsed.problem};
    co_return co_await vacuum_.command(parsed.request->name, parsed.request->argument);
}

WebSubscription WebVacuum::subscribe(std::function<void(const WebEvent&)> sink) {
    const unsigned id = next_sink_++;
    sinks_.emplace(id, std::move(sink));
    return WebSubscription([this, id] { sinks_.erase(id); });
}

void WebVacuum::told(const daemon::VacuumEvent& event) {
    WebEvent out;
    if (event.kind == daemon::VacuumEvent::Kind::report) {
        record_battery(event.time, event.dps);
        // A refresh that repeats the state tells the page nothing.
        if (event.changed.empty()) return;
        out = {"report", front::report_json(front::utc_timestamp(event.time), event.dps)};
    } else {
        tuya::Json link = tuya::Json::object();
        link["connected"] = event.connected;
        if (!event.connected) link["reason"] = event.reason;
        link["time"] = front::utc_timestamp(event.time);
        out = {"link", link.dump()};
    }
    // A sink may end another's subscription (a stream that broke): go over a copy of the ids.
    std::vector<unsigned> ids;
    for (const auto& entry : sinks_) ids.push_back(entry.first);
    for (const unsigned id : ids)
        if (const auto found = sinks_.find(id); found != sinks_.end()) found->second(out);
}

void WebVacuum::record_battery(std::chrono::system_clock::time_point time, const tuya::Json& dps) {
    if (!dps.is_object()) return;
    const auto level = dps.find(std::string(Dustel::BATTERY_LEVEL));
    if (level != dps.end() && level->is_number_integer())
        history_.record(time, level->get<long long>());
}

}  // namespace dustel::web
