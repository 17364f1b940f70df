#include "ctl/direct_vacuum.hpp"

#include <asio/steady_timer.hpp>
#include <variant>

#include "ctl/send_command.hpp"
#include "formats/state_json.hpp"
#include "tuya/client/use_tuple.hpp"

namespace dustel::ctl {

using service::Outcome;

namespace {

// The data points of a status reply whose values differ from those already shown.
tuya::Json changed_since(const tuya::Json& shown, const tuya::Json& dps) {
    tuya::Json changed = tuya::Json::object();
    for (const auto& [id, value] : dps.items()) {
        const auto was = shown.find(id);
        if (was == shown.end() || *was != value) changed[id] = value;
    }
    return changed;
}

}  // namespace

DirectVacuum::DirectVacuum(std::shared_ptr<Dustel> vacuum, program::Target target, Output output,
                           Timing timing, bool found_by_announcement)
    : service_(std::move(vacuum), timing.service),
      target_(std::move(target)),
      output_(std::move(output)),
      timing_(timing),
      found_by_announcement_(found_by_announcement) {}

std::string DirectVacuum::closed_without_reply() const {
    return target_.where() +
           " closed the connection without answering; it serves one client at a time, and dustel "
           "or another program may be connected to it";
}

std::string DirectVacuum::query_failure(const Outcome& outcome) const {
    switch (outcome.kind) {
        case Outcome::Kind::acknowledged:
            if (outcome.dps.is_null())
                return target_.where() + " answered the status query without data points";
            return {};
        case Outcome::Kind::link_ended:
        case Outcome::Kind::not_connected:
            return closed_without_reply();
        default:
            return target_.where() + " did not answer the status query within " +
                   tuya::duration_text(timing_.service.reply_timeout) + "; is the local key right?";
    }
}

asio::awaitable<StateAnswer> DirectVacuum::async_state() {
    // The connect sends the status query itself.
    const Outcome outcome = co_await service_.async_query();
    // The reply came on the link just opened: the state is as current as it gets.
    const formats::LinkState link{true, service_.last_heard()};
    co_await service_.async_close();
    StateAnswer answer;
    answer.failure = query_failure(outcome);
    if (answer.failure.empty()) {
        answer.dps = outcome.dps;
        answer.link = link;
    }
    co_return answer;
}

asio::awaitable<CommandAnswer> DirectVacuum::async_command(
    const service::ResolvedCommand& command) {
    co_await service_.async_connect();
    const Outcome outcome = co_await service_.async_command(command);
    co_await service_.async_close();
    CommandAnswer answer;
    switch (outcome.kind) {
        case Outcome::Kind::acknowledged:
            answer.acknowledgement = outcome.reply;
            break;
        case Outcome::Kind::refused:
            answer.refused = outcome.return_code;
            break;
        case Outcome::Kind::link_ended:
        case Outcome::Kind::not_connected:
            // Connected a moment ago: the vacuum closed the connection.
            answer.failure = closed_without_reply();
            break;
        case Outcome::Kind::invalid_argument:
            answer.failure = outcome.reason;
            break;
        case Outcome::Kind::no_answer:
        case Outcome::Kind::cancelled:
            answer.failure = target_.where() + " did not acknowledge " + command_words(command) +
                             " within " + tuya::duration_text(timing_.service.reply_timeout) +
                             "; is the local key right?";
            break;
    }
    co_return answer;
}

asio::awaitable<int> DirectVacuum::async_watch(const WatchPrinter& print, WatchStop& stop) {
    // Status replies and reports all carry data points: the first line shows the whole state,
    // each further one what changed, and the line after a reconnect the whole state again. The
    // keeper's own status queries, now and then, are answered with the whole state as well: of
    // those, only what changed since is worth a line.
    tuya::Json shown = tuya::Json::object();
    bool whole_due = true;
    const tuya::Subscription watching =
        service_.watch([&print, &shown, &whole_due](const service::WatchEvent& event) {
            if (const auto* link = std::get_if<service::LinkEvent>(&event)) {
                // The reconnect's status reply may come before the news that the link is up.
                if (!link->connected) whole_due = true;
                return;
            }
            const auto& report = std::get<service::ReportEvent>(event);
            tuya::Json dps = report.dps;
            if (report.whole && !whole_due && dps.is_object()) {
                dps = changed_since(shown, dps);
                if (dps.empty()) return;
            }
            if (report.whole) whole_due = false;
            if (dps.is_object())
                for (const auto& [id, value] : dps.items()) shown[id] = value;
            print.report(formats::utc_timestamp(report.time), dps);
        });
    // The header goes out once connected, before the first report can be read.
    std::function<void()> header = print.header;
    const Outcome first = co_await service_.async_query(std::move(header));
    if (!stop.requested) {
        if (const std::string failure = query_failure(first); !failure.empty()) {
            co_await service_.async_close();
            output_.err(failure_line(failure));
            co_return EXIT_UNREACHABLE;
        }
    }

    tuya::LinkKeeperOptions options;
    options.backoff = timing_.backoff;
    options.refresh_interval = timing_.refresh_interval;
    options.reply_timeout = timing_.service.reply_timeout;
    // Two attempts that fail where it was found: it may have been given another address.
    if (found_by_announcement_) options.attempts_before_discovery = 2;
    keeper_ = std::make_unique<tuya::LinkKeeper>(service_.vacuum(), options);
    bool lost = false;
    const tuya::Subscription told =
        keeper_->on_event([this, &lost](const tuya::KeeperEvent& event) { tell(event, lost); });
    if (!stop.requested) keeper_->start();
    while (!stop.requested) {
        stop.wake.expires_at(asio::steady_timer::time_point::max());
        co_await stop.wake.async_wait(tuya::use_tuple);
    }
    keeper_->stop();
    co_await service_.async_close();
    co_return program::EXIT_DONE;
}

void DirectVacuum::tell(const tuya::KeeperEvent& event, bool& lost) {
    using Kind = tuya::KeeperEvent::Kind;
    switch (event.kind) {
        case Kind::lost:
            break;  // told with the pause that follows it
        case Kind::retrying:
            if (!lost) {
                lost = true;
                output_.err(failure_line("lost the connection to " + target_.where() +
                                         "; reconnecting in " + tuya::duration_text(event.delay)));
            } else {
                output_.err(failure_line("reconnecting to " + target_.where() +
                                         " failed: " + event.reason + "; next attempt in " +
                                         tuya::duration_text(event.delay)));
            }
            break;
        case Kind::following:
            target_.ip = event.address;
            output_.err(failure_line(target_.device_id + " announced itself at " + event.address +
                                     "; reconnecting to " + target_.where()));
            break;
        case Kind::connected:
            if (lost) output_.err(failure_line("reconnected to " + target_.where()));
            lost = false;
            break;
    }
}

void DirectVacuum::stop() {
    service_.cancel();
    // Whatever the keeper waits for or listens for ends now: nothing is tried after the stop.
    if (keeper_) keeper_->stop();
}

}  // namespace dustel::ctl
