#include "ctl/status.hpp"

#include <algorithm>

#include "ctl/named_state.hpp"
#include "ctl/reply_wait.hpp"
#include "ctl/value_text.hpp"
#include "tuya/codec/json_writer.hpp"
#include "tuya/codec/payloads.hpp"

namespace dustel::ctl {

asio::awaitable<int> async_status(Session session) {
    auto reply_wait = ReplyWait::create(session.vacuum->executor());
    // The connect sends the status query itself, with this callback.
    co_await session.vacuum->async_connect(reply_wait->callback());
    const auto reply = co_await reply_wait->wait(session.timing.reply_timeout);
    co_await async_finish(session);
    if (!reply) {
        session.output.err(failure_line(
            session.target.where() + " did not answer the status query within " +
            duration_text(session.timing.reply_timeout) + "; is the local key right?"));
        co_return EXIT_UNREACHABLE;
    }
    const tuya::Json* dps =
        tuya::reported_data_points(reply->payload, session.vacuum->version() >= tuya::VERSION_3_4);
    if (dps == nullptr) {
        session.output.err(failure_line(session.target.where() +
                                        " answered the status query without data points"));
        co_return EXIT_UNREACHABLE;
    }
    session.output.out(session.json ? status_json(session, *dps) : status_text(session, *dps));
    co_return EXIT_DONE;
}

std::string status_text(const Session& session, const tuya::Json& dps) {
    const auto lines = labelled_values(dps);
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
    tuya::Json object = tuya::Json::object();
    object["id"] = session.target.device_id;
    object["ip"] = session.target.ip;
    object["version"] = session.target.version.text();
    object["dps"] = json_writable(dps);
    object["state"] = json_writable(named_state(dps));
    return tuya::compact_json(object);
}

}  // namespace dustel::ctl
