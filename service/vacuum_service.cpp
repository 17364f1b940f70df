/*
 * Turns the device's callback-style calls into awaitable outcomes and its notifications into
 * events. A set or a query packs its device call into a DeviceHooks::Send; async_request hands
 * that to hooks_, waits for the Reply under options_.reply_timeout and maps it to one Outcome.
 * Reports and link changes reach watchers through the same hooks_, while state() reads the device
 * afresh on each call. Each send captures its own shared pointer to the device.
 */
#include "service/vacuum_service.hpp"

#include "formats/named_state.hpp"
#include "formats/refusal.hpp"

namespace dustel::service {

tuya::Json VacuumState::named() const {
    return formats::named_state(dps);
}

// hooks_ is built from the member because the parameter has been moved from by then; this relies
// on vacuum_ being declared before hooks_.
VacuumService::VacuumService(std::shared_ptr<Dustel> vacuum, ServiceOptions options)
    : vacuum_(std::move(vacuum)), options_(options), hooks_(vacuum_) {}

// Filled by position, in the order of VacuumState's fields. Its connected comes from answered(),
// so a bare connection still reads as down.
VacuumState VacuumService::state() const {
    return {vacuum_->device_id(), vacuum_->host(),     vacuum_->port(),      vacuum_->version(),
            vacuum_->state(),     vacuum_->answered(), vacuum_->last_heard()};
}

asio::awaitable<Outcome> VacuumService::async_set(tuya::Json dps) {
    // A send while disconnected would reconnect: whoever runs the link decides when to connect,
    // never a set. A connection the vacuum has not answered on yet takes it: that is how
    // dustelctl sends a command right after its connect.
    if (!vacuum_->connected()) co_return Outcome{Outcome::Kind::not_connected, std::move(dps)};
    // Named, not temporaries of the co_await: GCC 12 destroys such temporaries twice.
    DeviceHooks::Send send = [vacuum = vacuum_, dps](tuya::ReplyCallback callback) {
        return vacuum->async_set(dps, std::move(callback));
    };
    // The send holds its own copy of dps, so the original can move into the outcome, which then
    // tells what was asked for even when no reply comes.
    Outcome outcome = co_await async_request(std::move(send), std::move(dps), false);
    co_return outcome;
}

asio::awaitable<Outcome> VacuumService::async_command(ResolvedCommand command) {
    Outcome outcome = co_await async_set(command.data_points());
    co_return outcome;
}

asio::awaitable<Outcome> VacuumService::async_query(std::function<void()> sent) {
    DeviceHooks::Send send;
    if (vacuum_->connected()) {
        send = [vacuum = vacuum_](tuya::ReplyCallback callback) {
            return vacuum->async_get(std::move(callback));
        };
    } else {
        send = [vacuum = vacuum_](tuya::ReplyCallback callback) {
            return vacuum->async_connect(std::move(callback));
        };
    }
    // A query has nothing to send: the outcome's dps stays null unless a reply brings the reported
    // data points.
    tuya::Json none = nullptr;
    Outcome outcome =
        co_await async_request(std::move(send), std::move(none), true, std::move(sent));
    co_return outcome;
}

asio::awaitable<void> VacuumService::async_connect() {
    co_await vacuum_->async_connect();
}

asio::awaitable<void> VacuumService::async_close() {
    // With the link already down there is nothing to disconnect, but the wait for the close runs
    // either way.
    if (vacuum_->connected()) co_await vacuum_->async_disconnect();
    co_await vacuum_->async_wait_closed();
}

void VacuumService::cancel() {
    hooks_.cancel_waits();
}

tuya::Subscription VacuumService::watch(std::function<void(const WatchEvent&)> handler) {
    // Both subscriptions below call one handler through this pointer, so any state it keeps is
    // common to reports and link changes.
    auto shared = std::make_shared<std::function<void(const WatchEvent&)>>(std::move(handler));
    auto reports = hooks_.on_report(
        [shared](std::chrono::system_clock::time_point time, const tuya::Json& dps, bool whole) {
            (*shared)(WatchEvent(ReportEvent{time, dps, whole}));
        });
    auto links = hooks_.on_link([shared](bool connected, const std::string& reason) {
        (*shared)(WatchEvent(LinkEvent{connected, reason}));
    });
    // The two subscriptions become one handle: ending it ends both.
    return tuya::Subscription([reports = std::make_shared<tuya::Subscription>(std::move(reports)),
                               links = std::make_shared<tuya::Subscription>(std::move(links))] {
        reports->reset();
        links->reset();
    });
}

tuya::Subscription VacuumService::watch_reports(std::function<void(const ReportEvent&)> handler) {
    return hooks_.on_report(
        [handler = std::move(handler)](std::chrono::system_clock::time_point time,
                                       const tuya::Json& dps, bool whole) {
            handler(ReportEvent{time, dps, whole});
        });
}

asio::awaitable<Outcome> VacuumService::async_request(DeviceHooks::Send send, tuya::Json dps,
                                                      bool query, std::function<void()> sent) {
    // Nothing of this object is touched after the wait: it may be gone by the time it ends.
    const auto limit = options_.reply_timeout;
    Reply reply = co_await hooks_.async_request(std::move(send), limit, std::move(sent));
    // no_answer is the starting kind and stays when none of the cases below applies; only then is
    // waited filled in, with the limit.
    Outcome outcome{Outcome::Kind::no_answer, std::move(dps)};
    if (reply.message) {
        outcome.kind = Outcome::Kind::acknowledged;
        // A query's reply replaces dps with what the vacuum reported. A set keeps the values it
        // sent, and its reply is checked for a refusal code instead.
        if (query) {
            outcome.dps = std::move(reply.data_points);
        } else if (const auto code = formats::refusal(*reply.message)) {
            outcome.kind = Outcome::Kind::refused;
            outcome.return_code = *code;
        }
        // Moved last, since refusal() above still reads the message.
        outcome.reply = std::move(reply.message);
    } else if (reply.cancelled) {
        outcome.kind = Outcome::Kind::cancelled;
    } else if (reply.link_ended) {
        outcome.kind = Outcome::Kind::link_ended;
    } else {
        outcome.waited = limit;
    }
    co_return outcome;
}

}  // namespace dustel::service
