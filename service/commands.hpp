#pragma once
// The vacuum's eight commands as every front end offers them: the name, its help line, the
// argument it takes, and the data points it sends, taken from the model so that every way of
// sending a command sends the same.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tuya/codec/json.hpp"

namespace dustel::service {

struct VacuumCommand {
    std::string_view name;
    std::string_view description;
    /// The argument as help and errors name it ("MODE"); empty when the command takes none.
    std::string_view argument;
    /// What the argument is, in words, for the error when it is not a member: "work mode".
    std::string_view argument_kind;
    /// The values the argument may take: the member values of its enumeration, in their order.
    std::vector<std::string_view> (*members)();
    /// The data points the command sends for `argument`.
    tuya::Json (*data_points)(const std::string& argument);
};

std::span<const VacuumCommand> vacuum_commands();
/// The command of name `name`, or nullptr.
const VacuumCommand* find_vacuum_command(std::string_view name);
/// The members as help and errors list them: "auto, Nosweep, SmallRoom, Edge, Spot".
std::string member_list(const VacuumCommand& command);
/// Why `argument` cannot go with `command` ("'Bogus' is not a work mode; choose one of: auto,
/// ..."); nothing when it can. An argument outside its enumeration would be sent as it is, and
/// the vacuum would take it without complaint: this is where a typing error is still caught.
std::optional<std::string> argument_error(const VacuumCommand& command,
                                          const std::string& argument);

}  // namespace dustel::service
