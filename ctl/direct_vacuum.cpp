#include "ctl/direct_vacuum.hpp"

#include <algorithm>

#include "ctl/send_command.hpp"
#include "front/state_json.hpp"
#include "tuya/client/use_tuple.hpp"

namespace dustel::ctl {

using service::Outcome;

DirectVacuum::DirectVacuum(std::shared_ptr<Dustel> vacuum, Target target, Output output,
                           Timing timing)
    : service_(std::move(vacuum), {timing.reply_timeout}),
      target_(std::move(target)),
      output_(std::move(output)),
      timing_(timing) {}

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
                   duration_text(timing_.reply_timeout) + "; is the local key right?";
    }
}

asio::awaitable<StateAnswer> DirectVacuum::async_state() {
    // The connect sends the status query itself.
    const Outcome outcome = co_await service_.async_query();
    co_await service_.async_close();
    StateAnswer answer;
    answer.failure = query_failure(outcome);
    if (answer.failure.empty()) answer.dps = outcome.dps;
    co_return answer;
}

asio::awaitable<CommandAnswer> DirectVacuum::async_command(const service::VacuumCommand& command,
                                                           const std::string& argument) {
    co_await service_.async_connect();
    std::string words = argument;
    const Outcome outcome = co_await service_.async_command(command.name, std::move(words));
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
            answer.failure = target_.where() + " did not acknowledge " +
                             command_words(command, argument) + " within " +
                             duration_text(timing_.reply_timeout) + "; is the local key right?";
            break;
    }
    co_return answer;
}

asio::awaitable<int> DirectVacuum::async_watch(const WatchPrinter& print, WatchStop& stop) {
    // Status replies and reports all carry data points: the first line shows the whole state,
    // each further one what changed, and the line after a reconnect the whole state again.
    const service::Subscription watching =
        service_.watch([&print, &stop](const service::WatchEvent& event) {
            if (const auto* report = std::get_if<service::ReportEvent>(&event)) {
                print.report(front::utc_timestamp(report->time), report->dps);
            } else if (!std::get<service::LinkEvent>(event).connected) {
                stop.wake.cancel();  // the link is down: see to it
            }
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

    const std::string where = target_.where();
    auto retry = timing_.first_retry;
    bool lost = false;
    while (!stop.requested) {
        if (service_.connected()) {
            // Until the link changes or a stop comes.
            stop.wake.expires_at(asio::steady_timer::time_point::max());
            co_await stop.wake.async_wait(tuya::use_tuple);
            continue;
        }
        if (!lost) {
            output_.err(failure_line("lost the connection to " + where + "; reconnecting in " +
                                     duration_text(retry)));
            lost = true;
        }
        stop.wake.expires_after(retry);
        co_await stop.wake.async_wait(tuya::use_tuple);
        if (stop.requested) break;
        std::string failure;
        try {
            co_await service_.async_connect();
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (failure.empty()) {
            output_.err(failure_line("reconnected to " + where));
            retry = timing_.first_retry;
            lost = false;
        } else {
            retry = std::min(retry * 2, timing_.longest_retry);
            output_.err(failure_line("reconnecting to " + where + " failed: " + failure +
                                     "; next attempt in " + duration_text(retry)));
        }
    }
    co_await service_.async_close();
    co_return EXIT_DONE;
}

void DirectVacuum::stop() {
    service_.cancel();
}

}  // namespace dustel::ctl
