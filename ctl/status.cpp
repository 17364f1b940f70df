#include "ctl/status.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "front/named_state.hpp"
#include "front/reply_wait.hpp"
#include "front/state_json.hpp"
#include "tuya/codec/payloads.hpp"

namespace dustel::ctl {
namespace {

int print_state(const Session& session, const tuya::Json& dps) {
    session.output.out(session.json ? status_json(session, dps) : status_text(session, dps));
    return EXIT_DONE;
}

// "dustel is not connected to the vacuum; last heard 95 s ago"
std::string not_connected(const front::LinkState& link) {
    std::string text = "dustel is not connected to the vacuum; ";
    if (!link.last_heard) return text + "it has not heard from it yet";
    const auto ago = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now() - *link.last_heard);
    return text + "last heard " + std::to_string(std::max<std::int64_t>(ago.count(), 0)) + " s ago";
}

// dustel answered when the link was opened; until the vacuum has reported, it has no state.
// What it holds while its link is down is shown, and the run fails: it may be long out of date.
int status_from_dustel(const Session& session) {
    const auto& link = session.control->link();
    if (link && !link->connected) {
        if (!session.control->first_state().empty())
            print_state(session, session.control->first_state());
        session.output.err(failure_line(not_connected(*link)));
        return EXIT_UNREACHABLE;
    }
    if (session.control->first_state().empty()) {
        session.output.err(failure_line("dustel has no state of " + session.target.where() +
                                        " yet; it has not heard from the vacuum"));
        return EXIT_UNREACHABLE;
    }
    return print_state(session, session.control->first_state());
}

}  // namespace

asio::awaitable<int> async_status(Session session) {
    if (session.control) co_return status_from_dustel(session);
    auto reply_wait = front::ReplyWait::create(session.vacuum->executor());
    // The connect sends the status query itself, with this callback.
    co_await session.vacuum->async_connect(reply_wait->callback());
    const auto reply = co_await reply_wait->wait(session.timing.reply_timeout, session.vacuum,
                                                 session.timing.link_check);
    const bool closed = !reply && !session.vacuum->connected();
    co_await async_finish(session);
    if (!reply) {
        session.output.err(failure_line(closed ? closed_without_reply(session)
                                               : session.target.where() +
                                                     " did not answer the status query within " +
                                                     duration_text(session.timing.reply_timeout) +
                                                     "; is the local key right?"));
        co_return EXIT_UNREACHABLE;
    }
    const tuya::Json* dps =
        tuya::reported_data_points(reply->payload, session.vacuum->version() >= tuya::VERSION_3_4);
    if (dps == nullptr) {
        session.output.err(failure_line(session.target.where() +
                                        " answered the status query without data points"));
        co_return EXIT_UNREACHABLE;
    }
    co_return print_state(session, *dps);
}

std::string status_text(const Session& session, const tuya::Json& dps) {
    const auto lines = front::labelled_values(dps);
    std::size_t width = 0;
    for (const auto& [label, value] : lines) width = std::max(width, label.size());
    std::string text = "Vacuum " + session.target.where() + ", protocol " +
                       session.target.version.text() + ", " + session.route() + ":";
    for (const auto& [label, value] : lines) {
        text += "\n  " + label;
        text.append(width - label.size() + 2, ' ');
        text += value;
    }
    return text;
}

std::string status_json(const Session& session, const tuya::Json& dps) {
    return front::status_json(session.target.device_id, session.target.ip,
                              session.target.version.text(), dps);
}

}  // namespace dustel::ctl
