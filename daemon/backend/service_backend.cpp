#include "daemon/backend/service_backend.hpp"

#include <memory>
#include <utility>
#include <variant>

#include "daemon/backend/report_changes.hpp"
#include "tuya/codec/duration_text.hpp"

namespace dustel::daemon {

CommandOutcome command_outcome(const service::Outcome& outcome) {
    using In = service::Outcome::Kind;
    using Out = CommandOutcome::Kind;
    switch (outcome.kind) {
        case In::acknowledged:
            return {Out::acknowledged, 0, ""};
        case In::refused:
            return {
                Out::refused, static_cast<int>(outcome.return_code),
                "the vacuum refused it with return code " + std::to_string(outcome.return_code)};
        case In::no_answer:
            return {Out::no_answer, 0,
                    "the vacuum did not answer within " + tuya::duration_text(outcome.waited)};
        case In::link_ended:
            // It was sent: whether the vacuum carried it out is not known.
            return {Out::no_answer, 0,
                    "the link to the vacuum ended before it answered; it may have carried the "
                    "command out"};
        case In::not_connected:
            return {Out::not_connected, 0, "the vacuum is not connected"};
        case In::invalid_argument:
            return {Out::invalid, 0, outcome.reason};
        case In::cancelled:
            // Sent too, and the wait cut off: dusteld stopping, say.
            return {Out::no_answer, 0,
                    "the wait for the vacuum's answer was ended; it may have carried the command "
                    "out"};
    }
    return {Out::no_answer, 0, "the vacuum did not answer"};
}

VacuumSnapshot ServiceBackend::state() const {
    service::VacuumState now = service_.state();
    VacuumSnapshot snapshot;
    snapshot.device_id = std::move(now.device_id);
    snapshot.address = std::move(now.address);
    snapshot.version = now.version.text();
    snapshot.named = now.named();
    snapshot.dps = std::move(now.dps);
    if (!snapshot.dps.is_object()) snapshot.dps = tuya::Json::object();
    snapshot.connected = now.connected;
    snapshot.last_heard = now.last_heard;
    return snapshot;
}

asio::awaitable<CommandOutcome> ServiceBackend::command(std::string name, std::string argument) {
    // The service throws only when the request could not be queued: nothing was sent. Once it
    // is on its way, an end of the wait (the link, or the daemon stopping) is an outcome.
    try {
        co_return command_outcome(co_await service_.async_command(name, std::move(argument)));
    } catch (const std::exception&) {
    }
    co_return CommandOutcome{CommandOutcome::Kind::not_connected, 0,
                             "the link to the vacuum failed while sending"};
}

asio::awaitable<CommandOutcome> ServiceBackend::set(tuya::Json dps) {
    try {
        co_return command_outcome(co_await service_.async_set(std::move(dps)));
    } catch (const std::exception&) {
    }
    co_return CommandOutcome{CommandOutcome::Kind::not_connected, 0,
                             "the link to the vacuum failed while sending"};
}

Subscription ServiceBackend::watch(std::function<void(const VacuumEvent&)> sink) {
    // What this watcher has been told of each data point: the service's state has taken a
    // report in before it tells of it.
    auto known = std::make_shared<tuya::Json>(service_.state().dps);
    auto watching = std::make_shared<service::Subscription>(
        service_.watch([sink = std::move(sink), known](const service::WatchEvent& event) {
            VacuumEvent told;
            if (const auto* report = std::get_if<service::ReportEvent>(&event)) {
                told.kind = VacuumEvent::Kind::report;
                told.time = report->time;
                told.dps = report->dps;
                told.changed = take_report(*known, report->dps);
            } else {
                const auto& link = std::get<service::LinkEvent>(event);
                told.kind = VacuumEvent::Kind::link;
                told.time = std::chrono::system_clock::now();
                told.connected = link.connected;
                told.reason = link.reason;
            }
            sink(told);
        }));
    return Subscription([watching] { watching->reset(); });
}

}  // namespace dustel::daemon
