/*
 * Turns schedules into JSON and back, checking the values it takes in. parse_schedule first
 * refuses unknown members, then reads the others in a fixed order and returns the first error it
 * meets; the read functions return nothing on success and fill the field they are given. The
 * action is read before mode, speed and minutes, because it decides whether those may be present.
 * schedule_json writes absent optional values as null, which parse_schedule takes as not given, so
 * its output can be parsed again.
 */
#include "daemon/schedules/schedule.hpp"

#include <fmt/core.h>

#include "formats/schedule_requests.hpp"
#include "service/commands.hpp"

namespace dustel::schedules {
namespace {

using tuya::Json;

// Keys outside this list are refused before any value is read, so a new member has to be added
// here as well as to parse_schedule.
constexpr std::string_view MEMBERS[] = {"id",   "enabled", "days",    "time",    "action",
                                        "mode", "speed",   "minutes", "next_run"};

std::string day_list() {
    std::string list;
    for (const auto name : formats::DAY_NAMES) {
        if (!list.empty()) list += ", ";
        list += name;
    }
    return list;
}

// A day's place in DAY_NAMES is its bit, so the names have to run from Monday to Sunday: the third
// one sets bit 2, which Schedule::on tests for Wednesday, 3 in ISO numbering less 1.
std::optional<FieldError> read_days(const Json& json, std::bitset<7>& days) {
    const std::string wrong = "must be a list of days of the week, from: " + day_list();
    if (!json.is_array()) return FieldError{"days", wrong};
    for (const Json& day : json) {
        // An entry that is not a string takes the end iterator too, so it gets the same error as
        // an unknown name.
        const auto found = day.is_string()
                               ? std::find(formats::DAY_NAMES.begin(), formats::DAY_NAMES.end(),
                                           day.get_ref<const std::string&>())
                               : formats::DAY_NAMES.end();
        if (found == formats::DAY_NAMES.end())
            return FieldError{"days",
                              day.dump() + " is not a day of the week; choose from: " + day_list()};
        const auto bit = static_cast<std::size_t>(found - formats::DAY_NAMES.begin());
        if (days.test(bit)) return FieldError{"days", day.dump() + " is given twice"};
        days.set(bit);
    }
    // An empty list passes the loop without an error; a schedule without days would never run.
    if (days.none()) return FieldError{"days", "must name at least one day"};
    return std::nullopt;
}

std::optional<FieldError> read_time(const Json& json, std::chrono::minutes& time) {
    const FieldError wrong{"time",
                           json.dump() + " is not a time of day, HH:MM from 00:00 to 23:59"};
    if (!json.is_string()) return wrong;
    const auto& text = json.get_ref<const std::string&>();
    const auto digit = [&](std::size_t i) { return text[i] >= '0' && text[i] <= '9'; };
    // The length is tested first, as the digit tests index up to position 4. 7:30 is refused for
    // its four characters; 07:30 passes and becomes 7 * 60 + 30 = 450 minutes.
    if (text.size() != 5 || text[2] != ':' || !digit(0) || !digit(1) || !digit(3) || !digit(4))
        return wrong;
    const int hours = (text[0] - '0') * 10 + (text[1] - '0');
    const int minutes = (text[3] - '0') * 10 + (text[4] - '0');
    if (hours > 23 || minutes > 59) return wrong;
    time = std::chrono::hours(hours) + std::chrono::minutes(minutes);
    return std::nullopt;
}

// A mode or speed: a member of the vacuum's values for the command of that name, as every front
// end checks them.
std::optional<FieldError> read_member(const Json& json, std::string_view field,
                                      std::optional<std::string>& value) {
    // The lookup is dereferenced unchecked: field has to be the name of a command, and
    // parse_schedule passes mode and speed.
    const service::VacuumCommand& command = *service::find_vacuum_command(field);
    if (!json.is_string())
        return FieldError{std::string(field),
                          fmt::format("must be a {} or null; choose one of: {}",
                                      command.argument_kind, service::member_list(command))};
    const auto& text = json.get_ref<const std::string&>();
    if (auto error = service::argument_error(command, text))
        return FieldError{std::string(field), *error};
    value = text;
    return std::nullopt;
}

std::optional<FieldError> read_minutes(const Json& json, std::optional<int>& minutes) {
    const FieldError wrong{"minutes", fmt::format("{} is not a number of minutes from 1 to {}",
                                                  json.dump(), formats::MAX_MINUTES)};
    if (!json.is_number_integer()) return wrong;
    // Compared in the 64-bit type the number is read as, before it is narrowed to int: 4294967297
    // cut to 32 bits would be 1 and pass.
    const bool within =
        json.is_number_unsigned()
            ? json.get<std::uint64_t>() >= 1 && json.get<std::uint64_t>() <= formats::MAX_MINUTES
            : json.get<std::int64_t>() >= 1 && json.get<std::int64_t>() <= formats::MAX_MINUTES;
    if (!within) return wrong;
    minutes = json.get<int>();
    return std::nullopt;
}

}  // namespace

bool Schedule::on(std::chrono::weekday day) const {
    // iso_encoding: Monday 1 ... Sunday 7.
    return days.test(day.iso_encoding() - 1);
}

std::string FieldError::text() const {
    return field + ": " + message;
}

std::string_view action_name(Action action) {
    return action == Action::clean ? "clean" : "home";
}

std::variant<Schedule, FieldError> parse_schedule(const Json& json) {
    if (!json.is_object()) return FieldError{"schedule", "must be a JSON object"};
    for (const auto& [key, value] : json.items())
        if (std::find(std::begin(MEMBERS), std::end(MEMBERS), key) == std::end(MEMBERS))
            return FieldError{key, "is not a member of a schedule"};
    const auto member = [&](std::string_view name) -> const Json* {
        const auto found = json.find(std::string(name));
        return found == json.end() ? nullptr : &*found;
    };

    Schedule schedule;
    // Left out, it keeps the default of true; null is not a boolean and is refused.
    if (const Json* enabled = member("enabled")) {
        if (!enabled->is_boolean()) return FieldError{"enabled", "must be true or false"};
        schedule.enabled = enabled->get<bool>();
    }
    const Json* days = member("days");
    if (!days) return FieldError{"days", "is missing"};
    if (auto error = read_days(*days, schedule.days)) return *error;
    const Json* time = member("time");
    if (!time) return FieldError{"time", "is missing"};
    if (auto error = read_time(*time, schedule.time)) return *error;
    if (const Json* action = member("action")) {
        // A value that is not a string equals neither word, so it ends in the error; without the
        // member the action stays clean.
        if (*action == "home")
            schedule.action = Action::home;
        else if (*action != "clean")
            return FieldError{"action", action->dump() + " is not an action; choose clean or home"};
    }
    for (const std::string_view field : {"mode", "speed", "minutes"}) {
        const Json* value = member(field);
        // Null is passed over before the check for home, so that a home schedule as schedule_json
        // writes it, with three nulls, is accepted.
        if (!value || value->is_null()) continue;
        if (schedule.action == Action::home)
            return FieldError{std::string(field), "goes only with the action clean"};
        auto error = field == "minutes" ? read_minutes(*value, schedule.minutes)
                     : field == "mode"  ? read_member(*value, field, schedule.mode)
                                        : read_member(*value, field, schedule.speed);
        if (error) return *error;
    }
    return schedule;
}

Json schedule_json(const Schedule& schedule) {
    Json days = Json::array();
    // Days come out in DAY_NAMES order, whatever order they were given in.
    for (std::size_t i = 0; i < formats::DAY_NAMES.size(); ++i)
        if (schedule.days.test(i)) days.push_back(formats::DAY_NAMES[i]);
    const auto optional = [](const auto& value) { return value ? Json(*value) : Json(nullptr); };
    // 450 minutes divide into 7 hours and 30 left over, written 07:30, the form read_time takes.
    const auto minutes = schedule.time.count();
    return Json{{"id", schedule.id},
                {"enabled", schedule.enabled},
                {"days", std::move(days)},
                {"time", fmt::format("{:02}:{:02}", minutes / 60, minutes % 60)},
                {"action", action_name(schedule.action)},
                {"mode", optional(schedule.mode)},
                {"speed", optional(schedule.speed)},
                {"minutes", optional(schedule.minutes)}};
}

}  // namespace dustel::schedules
