#pragma once
// `dustelctl watch`: stay connected and print every report as it comes, until SIGINT or
// SIGTERM; a lost link is reconnected after a pause that grows up to a bound. Through dustel's
// control socket, dustel passes the vacuum's reports on, and a lost socket is reconnected the
// same way (never directly to the vacuum, which a restarted dustel then needs).
#include <asio/awaitable.hpp>
#include <string>

#include "ctl/run_context.hpp"
#include "tuya/codec/json.hpp"

namespace dustel::ctl {

/// The exit status: 0 after a stop by signal, 1 when the vacuum did not answer the first status
/// query in time. A failed first connect is thrown; later ones are retried.
asio::awaitable<int> async_watch(RunContext context);

/// The text form of one report; the JSON form is formats::report_json.
std::string report_text(const std::string& timestamp, const tuya::Json& dps);

}  // namespace dustel::ctl
