#pragma once
// `dustelctl watch`: stay connected and print every report as it comes, until SIGINT or
// SIGTERM; a lost link is reconnected after a pause that grows up to a bound.
#include <asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "ctl/session.hpp"
#include "tuya/codec/json.hpp"

namespace dustel::ctl {

/// The exit status: 0 after a stop by signal, 1 when the vacuum did not answer the first status
/// query in time. A failed first connect is thrown; later ones are retried.
asio::awaitable<int> async_watch(Session session);

/// "2026-12-16T08:11:43.123Z": UTC, to the millisecond.
std::string utc_timestamp(std::chrono::system_clock::time_point time);

/// The printed forms of one report.
std::string report_text(const std::string& timestamp, const tuya::Json& dps);
std::string report_json(const std::string& timestamp, const tuya::Json& dps);

}  // namespace dustel::ctl
