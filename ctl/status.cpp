/*
 * Asks the run's vacuum for its state and prints it as an aligned list or as JSON, then reports
 * any failure that came with it. Both can happen in one run.
 */
#include "ctl/status.hpp"

#include <algorithm>

#include "formats/named_state.hpp"
#include "formats/state_json.hpp"

namespace dustel::ctl {

asio::awaitable<int> async_status(RunContext context) {
    const StateAnswer answer = co_await context.vacuum->async_state();
    // The state goes out before the failure is looked at, so old values held by dustel are shown
    // even though the run then fails.
    if (answer.dps)
        context.output.out(context.json ? status_json(context, *answer.dps, answer.link)
                                        : status_text(context, *answer.dps));
    if (answer.failure.empty()) co_return program::EXIT_DONE;
    context.output.err(failure_line(answer.failure));
    co_return EXIT_UNREACHABLE;
}

std::string status_text(const RunContext& context, const tuya::Json& dps) {
    const auto lines = formats::labelled_values(dps);
    std::size_t width = 0;
    // A first pass finds the longest label, so the values line up: with labels of 4 and 7
    // characters, 5 and 2 blanks follow.
    for (const auto& [label, value] : lines) width = std::max(width, label.size());
    std::string text = "Vacuum " + context.target.where() + ", protocol " +
                       context.target.version.text() + ", " + context.route() + ":";
    for (const auto& [label, value] : lines) {
        text += "\n  " + label;
        text.append(width - label.size() + 2, ' ');
        text += value;
    }
    return text;
}

std::string status_json(const RunContext& context, const tuya::Json& dps,
                        const std::optional<formats::LinkState>& link) {
    return formats::status_json(context.target.device_id, context.target.ip,
                                context.target.version.text(), dps, link);
}

}  // namespace dustel::ctl
