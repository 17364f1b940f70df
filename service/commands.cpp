/*
 * Answers every question about a command from one constant table: its lookup by name, the values
 * it takes, and the data points it sends. A name passes through find_vacuum_command and
 * argument_error and comes out as a ResolvedCommand or as the text of an error. A ResolvedCommand
 * keeps a pointer to its table entry, which stays valid because the table lives as long as the
 * program.
 */
#include "service/commands.hpp"

#include <algorithm>

#include "dustel/dustel.hpp"
#include "tuya/codec/literal.hpp"

namespace dustel::service {
namespace {

using tuya::Json;

// Each instance is a plain function without parameters, so its address fits the table's `members`
// field.
template <typename Enum>
std::vector<std::string_view> values_of() {
    std::vector<std::string_view> values;
    for (const Enum* member : Enum::members()) values.push_back(member->value());
    return values;
}

// Gives commands without an argument something to call, so `members` is not null in any entry and
// needs no check.
std::vector<std::string_view> no_members() {
    return {};
}

// The end-to-end tests hold each command's data points against what the vacuum received.
const VacuumCommand COMMANDS[] = {
    {"clean", "start automatic cleaning", "", "", "", no_members,
     [](const std::string&) { return Dustel::start_cleaning_data_points(); }},
    {"play", "start or resume cleaning", "", "", "", no_members,
     [](const std::string&) { return Dustel::play_data_points(); }},
    {"pause", "pause cleaning", "", "", "", no_members,
     [](const std::string&) { return Dustel::pause_data_points(); }},
    {"home", "send the vacuum back to its dock", "", "", "", no_members,
     [](const std::string&) { return Dustel::go_home_data_points(); }},
    {"find", "have the vacuum signal where it is", "", "", "", no_members,
     [](const std::string&) { return Dustel::find_robot_data_points(); }},
    {"mode", "clean in a work mode", "MODE", "work mode", "mode", values_of<WorkMode>,
     [](const std::string& mode) { return Dustel::work_mode_data_points(mode); }},
    {"speed", "set the suction", "SPEED", "clean speed", "speed", values_of<CleanSpeed>,
     [](const std::string& speed) { return Dustel::clean_speed_data_points(speed); }},
    {"move", "move the vacuum in a direction", "DIRECTION", "direction", "direction",
     values_of<Direction>,
     [](const std::string& direction) { return Dustel::move_data_points(direction); }},
};

}  // namespace

std::span<const VacuumCommand> vacuum_commands() {
    return COMMANDS;
}

const VacuumCommand* find_vacuum_command(std::string_view name) {
    // The name must match exactly; abbreviations and other capitals are not found.
    const auto found = std::find_if(std::begin(COMMANDS), std::end(COMMANDS),
                                    [name](const auto& command) { return command.name == name; });
    return found == std::end(COMMANDS) ? nullptr : &*found;
}

std::string member_list(const VacuumCommand& command) {
    std::string list;
    for (const auto value : command.members()) {
        if (!list.empty()) list += ", ";
        list += value;
    }
    return list;
}

std::optional<std::string> argument_error(const VacuumCommand& command,
                                          const std::string& argument) {
    // Whatever text comes with a command that takes no argument passes here; resolve_command drops
    // it afterwards.
    if (command.argument.empty()) return std::nullopt;
    const auto members = command.members();
    // The comparison is exact, so "nosweep" is refused where the member is "Nosweep".
    if (std::find(members.begin(), members.end(), argument) != members.end()) return std::nullopt;
    return tuya::literal_text(argument) + " is not a " + std::string(command.argument_kind) +
           "; choose one of: " + member_list(command);
}

std::variant<ResolvedCommand, std::string> resolve_command(const VacuumCommand& command,
                                                           std::string argument) {
    // The check must come before the argument is moved into the result.
    if (auto error = argument_error(command, argument)) return std::move(*error);
    // Two resolved commands are equal when entry and argument agree. Without this, "home" given
    // with stray text would differ from plain "home" although both send the same.
    if (command.argument.empty()) argument.clear();
    // The result keeps the address of `command`, so a caller passing an entry of its own must keep
    // it alive.
    return ResolvedCommand(command, std::move(argument));
}

std::variant<ResolvedCommand, std::string> resolve_command(std::string_view name,
                                                           std::string argument) {
    const VacuumCommand* command = find_vacuum_command(name);
    if (command == nullptr) return "no command " + std::string(name);
    return resolve_command(*command, std::move(argument));
}

}  // namespace dustel::service
