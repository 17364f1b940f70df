#pragma once
// dusteld's schedules on the control socket: one op of dusteld's own, "schedules", whose "do"
// says what is asked. Both ends build and read its lines here; what a schedule may hold is
// dusteld's to check.
//
//   {"op":"schedules","do":"list"}           the schedules as dusteld's page gets them:
//                                            {"timezone","paused","schedules":[...],"history":[...]}
//   {"op":"schedules","do":"add","schedule":{"days":["mon"],"time":"10:00",...}}
//                                            {"ok":true,"schedule":{..., "id", "next_run"}}
//   {"op":"schedules","do":"enable","id":ID}  and "disable": {"ok":true,"schedule":{...}}
//   {"op":"schedules","do":"remove","id":ID}  {"ok":true,"id":ID}
//   {"op":"schedules","do":"pause"}           and "resume": {"ok":true,"paused":true|false}
//
// Refused: {"error":"..."}, with "field" naming the member of a schedule that cannot be stored,
// or "not_found": true when no schedule has the id. dustel serves no schedules: it answers the op
// as any unknown one (unknown_op_reply).
#include <array>
#include <string>
#include <string_view>

#include "tuya/codec/json.hpp"

namespace dustel::formats {

inline constexpr std::string_view SCHEDULES_OP = "schedules";

/// The days as a schedule names them, Monday first: dusteld stores them, dustelctl reads and
/// writes them.
inline constexpr std::array<std::string_view, 7> DAY_NAMES = {"mon", "tue", "wed", "thu",
                                                              "fri", "sat", "sun"};
/// The longest timed clean, in minutes: a day.
inline constexpr int MAX_MINUTES = 24 * 60;

/// "list", "pause" or "resume".
std::string schedules_request(std::string_view what);
/// "enable", "disable" or "remove" the schedule `id`.
std::string schedule_request(std::string_view what, std::string_view id);
std::string schedule_add_request(const tuya::Json& schedule);

}  // namespace dustel::formats
