#include "ctl/status.hpp"

#include <algorithm>

#include "front/named_state.hpp"
#include "front/state_json.hpp"

namespace dustel::ctl {

asio::awaitable<int> async_status(Session session) {
    const StateAnswer answer = co_await session.vacuum->async_state();
    if (answer.dps)
        session.output.out(session.json ? status_json(session, *answer.dps, answer.link)
                                        : status_text(session, *answer.dps));
    if (answer.failure.empty()) co_return EXIT_DONE;
    session.output.err(failure_line(answer.failure));
    co_return EXIT_UNREACHABLE;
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

std::string status_json(const Session& session, const tuya::Json& dps,
                        const std::optional<front::LinkState>& link) {
    return front::status_json(session.target.device_id, session.target.ip,
                              session.target.version.text(), dps, link);
}

}  // namespace dustel::ctl
