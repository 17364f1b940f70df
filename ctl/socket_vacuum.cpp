/*
 * Serves state, commands and watching over dustel's control socket in place of a connection to the
 * vacuum. State comes from what the link already holds, a command is one request and one reply,
 * and a watch reads lines until the socket ends and then reconnects. All of them share control_,
 * which async_watch replaces on reconnecting and which is null after a failed attempt.
 */
#include "ctl/socket_vacuum.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "ctl/send_command.hpp"
#include "formats/control_protocol.hpp"
#include "tuya/client/use_tuple.hpp"

namespace dustel::ctl {
namespace {

// "dustel is not connected to the vacuum; last heard 95 s ago"
std::string not_connected(const formats::LinkState& link) {
    std::string text = "dustel is not connected to the vacuum; ";
    if (!link.last_heard) return text + "it has not heard from it yet";
    // The system clock can be set back after the last report; the clamp below then shows 0 s
    // rather than a negative age.
    const auto ago = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now() - *link.last_heard);
    return text + "last heard " + std::to_string(std::max<std::int64_t>(ago.count(), 0)) + " s ago";
}

}  // namespace

SocketVacuum::SocketVacuum(std::shared_ptr<ControlLink> control, program::Target target,
                           Output output, Timing timing)
    : control_(std::move(control)),
      target_(std::move(target)),
      output_(std::move(output)),
      timing_(timing) {}

// dustel answered when the link was opened; until the vacuum has reported, it has no state.
// What it holds while its link is down is shown, and the run fails: it may be long out of date.
asio::awaitable<StateAnswer> SocketVacuum::async_state() {
    // Nothing is sent here. Both dps and failure can be set: with the link down, async_status
    // prints the old state and still exits with an error.
    StateAnswer answer;
    const auto& link = control_->link();
    answer.link = link;
    if (link && !link->connected) {
        if (!control_->first_state().empty()) answer.dps = control_->first_state();
        answer.failure = not_connected(*link);
    } else if (control_->first_state().empty()) {
        answer.failure =
            "dustel has no state of " + target_.where() + " yet; it has not heard from the vacuum";
    } else {
        answer.dps = control_->first_state();
    }
    co_return answer;
}

// dustel sends the command on its own connection and passes the vacuum's acknowledgement on.
asio::awaitable<CommandAnswer> SocketVacuum::async_command(
    const service::ResolvedCommand& command) {
    const tuya::Json reply = co_await control_->request(formats::set_request(command.data_points()),
                                                        timing_.control_reply);
    CommandAnswer answer;
    // The return code comes first because it is the vacuum's own refusal; a plain error means that
    // dustel did not get the command through.
    if (const auto code = formats::reply_return_code(reply)) {
        answer.refused = *code;
    } else if (const auto error = formats::reply_error(reply)) {
        answer.failure = "dustel could not send " + command_words(command) + " to " +
                         target_.where() + ": " + *error;
    } else {
        // What is neither a refusal nor an error has to read as an acknowledgement. If it does
        // not, the socket's answer itself is at fault, so this throws with the path named instead
        // of filling in answer.failure.
        try {
            answer.acknowledgement = formats::read_acknowledgement(reply);
        } catch (const std::invalid_argument& e) {
            throw ControlSocketFailure("dustel's control socket " + control_->path() +
                                       " answered the command with " + e.what());
        }
    }
    co_return answer;
}

// An error reply or an unreadable line is reported and ends the reading without an exception, so
// async_watch goes on to reconnect just as it does when the socket closes.
asio::awaitable<void> SocketVacuum::print_dustels_lines(const WatchPrinter& print) {
    co_await control_->send(formats::watch_request());
    while (const auto line = co_await control_->read_line(std::chrono::milliseconds(0))) {
        try {
            const tuya::Json object = formats::read_reply(*line);
            if (const auto error = formats::reply_error(object)) {
                output_.err(
                    failure_line("dustel's control socket " + control_->path() + ": " + *error));
                co_return;
            }
            const auto report = formats::read_report_line(object);
            print.report(report.time, report.dps);
        } catch (const std::invalid_argument& e) {
            output_.err(failure_line("dustel's control socket " + control_->path() +
                                     " sent an unreadable line: " + e.what()));
            co_return;
        }
    }
}

// A lost socket is reconnected, never the vacuum itself: a restarted dustel needs it.
asio::awaitable<int> SocketVacuum::async_watch(const WatchPrinter& print, WatchStop& stop) {
    // Printed once, outside the loop, so a reconnect does not repeat it.
    print.header();
    // Copied because control_ may be null by the time the path is needed for a reconnect.
    const std::string path = control_->path();
    auto retry = timing_.first_retry;
    while (!stop.requested) {
        try {
            co_await print_dustels_lines(print);
        } catch (const ControlSocketFailure& e) {
            output_.err(failure_line(e.what()));
        }
        // A stop that arrived during reading leaves here, before the closed socket is announced as
        // lost.
        if (stop.requested) break;
        output_.err(failure_line("lost dustel's control socket " + path + "; reconnecting in " +
                                 tuya::duration_text(retry)));
        while (!stop.requested) {
            stop.wake.expires_after(retry);
            // The result of the wait is not looked at; whether it ran out or was cut short,
            // stop.requested decides what happens next.
            co_await stop.wake.async_wait(tuya::use_tuple);
            if (stop.requested) break;
            std::string failure;
            try {
                control_ =
                    co_await ControlLink::open(path, target_.device_id, timing_.control_reply);
                if (!control_)
                    failure = "dustel's control socket " + path + ": no dustel answers there";
            } catch (const std::exception& e) {
                // The assignment did not take place when open threw, so the old link is dropped by
                // hand. Either kind of failure thus leaves control_ null.
                control_.reset();
                failure = e.what();
            }
            if (failure.empty()) {
                output_.err(failure_line("reconnected to dustel's control socket " + path));
                // The next loss starts again from the short pause.
                retry = timing_.first_retry;
                break;
            }
            // With the default timing the pauses run 1, 2, 4, 8 and 16 s, then stay at 30 s
            // because 32 is over the limit.
            retry = std::min(retry * 2, timing_.longest_retry);
            output_.err(failure_line("reconnecting failed: " + failure + "; next attempt in " +
                                     tuya::duration_text(retry)));
        }
    }
    // Null when the stop came after a failed reconnect.
    if (control_) control_->close();
    co_return program::EXIT_DONE;
}

// Closes the link only; setting stop.requested and waking the timer are left to the caller.
// Between reconnect attempts there may be no link to close.
void SocketVacuum::stop() {
    if (control_) control_->close();
}

}  // namespace dustel::ctl
