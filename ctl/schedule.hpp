#pragma once
// `dustelctl schedule ...`: dusteld's schedules, listed and changed through its control socket
// (formats/schedule_requests.hpp). They live in dusteld alone: where no dusteld answers, or dustel
// answers in its place, the run says so in one line.
#include <asio/awaitable.hpp>
#include <optional>
#include <string>

#include "ctl/invocation.hpp"
#include "ctl/output.hpp"
#include "ctl/run_context.hpp"
#include "tuya/codec/json.hpp"

namespace dustel::ctl {

/// Asks the dusteld of `device_id` at `path` (nothing: no socket can be named for the id). The
/// exit status: 0 done; 1 no dusteld answers there, it cannot be reached, or it refused; 2 it
/// found the schedule invalid (a usage error naming the member). Never throws.
asio::awaitable<int> async_schedule(ScheduleWords words, std::optional<std::string> path,
                                    std::string device_id, bool json, Output output, Timing timing);

/// The schedules of a list reply as text: the zone, a table (id, enabled, days, time, action,
/// mode/speed/minutes, next run), and a line when they are paused.
std::string schedules_text(const tuya::Json& view);

/// What `schedule add` asks dusteld to store.
tuya::Json schedule_of(const ScheduleWords& words);

}  // namespace dustel::ctl
