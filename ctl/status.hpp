#pragma once
// `dustelctl status`: connect, query, print the vacuum's state, disconnect.
#include <asio/awaitable.hpp>
#include <optional>
#include <string>

#include "ctl/run_context.hpp"
#include "formats/state_json.hpp"
#include "tuya/codec/json.hpp"

namespace dustel::ctl {

/// The exit status: 0 once the state is printed, 1 when no status reply came in time. A failed
/// connect is thrown.
asio::awaitable<int> async_status(RunContext context);

/// The printed forms of a status reply's data points; the JSON says how current they are with
/// `link`, as dustel's control socket does.
std::string status_text(const RunContext& context, const tuya::Json& dps);
std::string status_json(const RunContext& context, const tuya::Json& dps,
                        const std::optional<formats::LinkState>& link);

}  // namespace dustel::ctl
