/*
 * A constant table ties each subcommand word to its help text, its data points and a call on the
 * Dustel model. Plain functions and lambdas without captures fill the function pointers, so an
 * entry holds no state and can be used in any order. Callers reach entries through a span or a
 * pointer into the table, and both stay good until the program ends. The argument travels as text:
 * an entry names the values it may take but does not compare it with them.
 */
#include "ctl/commands.hpp"

#include <algorithm>

namespace dustel::ctl {
namespace {

using tuya::Json;
using tuya::ReplyCallback;

// Keeps the order of Enum::members(). The views own no text, so they are good only as long as the
// strings behind value() are.
template <typename Enum>
std::vector<std::string_view> values_of() {
    std::vector<std::string_view> values;
    for (const Enum* member : Enum::members()) values.push_back(member->value());
    return values;
}

// Lets member_list call `members` on a command without an argument and get an empty list, with no
// null pointer to test for.
std::vector<std::string_view> no_members() {
    return {};
}

// An object with a single key: for pause it maps Dustel::PLAY_PAUSE to false, for play the same id
// to true.
Json one(std::string_view id, Json value) {
    Json dps = Json::object();
    dps[std::string(id)] = std::move(value);
    return dps;
}

// The data points each command of the model sends, as the output shows them. The end-to-end
// tests hold them against what the vacuum received.
const VacuumCommand COMMANDS[] = {
    {"clean", "start automatic cleaning", "", "", no_members,
     [](const std::string&) { return one(Dustel::WORK_MODE, WorkMode::AUTO.str()); },
     [](Dustel& vacuum, std::string, ReplyCallback callback) {
         // No value is passed, so the model picks what goes out; the data points above must be
         // kept in step with it by hand.
         return vacuum.async_start_cleaning(std::move(callback));
     }},
    {"play", "start or resume cleaning", "", "", no_members,
     [](const std::string&) { return one(Dustel::PLAY_PAUSE, true); },
     [](Dustel& vacuum, std::string, ReplyCallback callback) {
         return vacuum.async_play(std::move(callback));
     }},
    {"pause", "pause cleaning", "", "", no_members,
     [](const std::string&) { return one(Dustel::PLAY_PAUSE, false); },
     [](Dustel& vacuum, std::string, ReplyCallback callback) {
         return vacuum.async_pause(std::move(callback));
     }},
    {"home", "send the vacuum back to its dock", "", "", no_members,
     [](const std::string&) { return one(Dustel::GO_HOME, true); },
     [](Dustel& vacuum, std::string, ReplyCallback callback) {
         return vacuum.async_go_home(std::move(callback));
     }},
    {"find", "have the vacuum signal where it is", "", "", no_members,
     [](const std::string&) { return one(Dustel::FIND_ROBOT, true); },
     [](Dustel& vacuum, std::string, ReplyCallback callback) {
         return vacuum.async_find_robot(std::move(callback));
     }},
    {"mode", "clean in a work mode", "MODE", "work mode", values_of<WorkMode>,
     [](const std::string& mode) { return one(Dustel::WORK_MODE, mode); },
     [](Dustel& vacuum, std::string mode, ReplyCallback callback) {
         return vacuum.async_set_work_mode(std::move(mode), std::move(callback));
     }},
    {"speed", "set the suction", "SPEED", "clean speed", values_of<CleanSpeed>,
     [](const std::string& speed) { return one(Dustel::CLEAN_SPEED, speed); },
     [](Dustel& vacuum, std::string speed, ReplyCallback callback) {
         return vacuum.async_set_clean_speed(std::move(speed), std::move(callback));
     }},
    {"move", "move the vacuum in a direction", "DIRECTION", "direction", values_of<Direction>,
     [](const std::string& direction) { return one(Dustel::DIRECTION, direction); },
     [](Dustel& vacuum, std::string direction, ReplyCallback callback) {
         return vacuum.async_move(std::move(direction), std::move(callback));
     }},
};

}  // namespace

std::span<const VacuumCommand> vacuum_commands() {
    return COMMANDS;
}

// An exact, case-sensitive match: "Home" finds nothing. The pointer leads into the table, so the
// caller must not free it.
const VacuumCommand* find_vacuum_command(std::string_view name) {
    const auto found = std::find_if(std::begin(COMMANDS), std::end(COMMANDS),
                                    [name](const auto& command) { return command.name == name; });
    return found == std::end(COMMANDS) ? nullptr : &*found;
}

std::string member_list(const VacuumCommand& command) {
    std::string list;
    for (const auto value : command.members()) {
        // The separator goes in front of each value after the first, so the list never ends in a
        // comma.
        if (!list.empty()) list += ", ";
        list += value;
    }
    return list;
}

}  // namespace dustel::ctl
