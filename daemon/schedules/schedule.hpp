#pragma once
// A schedule: on which days of the week, at what wall-clock time in the daemon's zone, the vacuum
// is sent to clean or home. Its JSON is the one every front end shows and takes; a value that
// it cannot hold is refused naming the member, before anything is stored.
#include <array>
#include <bitset>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tuya/codec/json.hpp"

namespace dustel::schedules {

enum class Action { clean, home };

struct Schedule {
    /// Made by the daemon when the schedule is added; kept with it on disk.
    std::string id{};
    bool enabled = true;
    /// Bit 0 is Monday, bit 6 Sunday.
    std::bitset<7> days{};
    /// The wall-clock time, in minutes after midnight (0 to 1439).
    std::chrono::minutes time{0};
    Action action = Action::clean;
    /// clean: the work mode to clean in (else the vacuum's automatic cleaning), the suction
    /// level set before it, and after how many minutes the vacuum is paused and sent home.
    std::optional<std::string> mode{};
    std::optional<std::string> speed{};
    std::optional<int> minutes{};

    bool on(std::chrono::weekday day) const;
    bool operator==(const Schedule&) const = default;
};

/// A value a schedule cannot hold: the member it was given as ("time"), and why.
struct FieldError {
    std::string field;
    std::string message;

    /// "time: "25:00" is not a time of day, HH:MM from 00:00 to 23:59"
    std::string text() const;
    bool operator==(const FieldError&) const = default;
};

std::string_view action_name(Action action);

/// The schedule a JSON object describes. `id` and `next_run` are the daemon's and passed over,
/// so that what a front end was given can be sent back changed; any other member that is not a
/// schedule's is refused, as a mistyped one would otherwise be lost without a word. The id of
/// the result is empty.
std::variant<Schedule, FieldError> parse_schedule(const tuya::Json& json);

/// {"id", "enabled", "days", "time", "action", "mode", "speed", "minutes"} in that order; mode,
/// speed and minutes are null when not given.
tuya::Json schedule_json(const Schedule& schedule);

}  // namespace dustel::schedules
