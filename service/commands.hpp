#pragma once
// The vacuum's eight commands as every front end offers them: the name, its help line, the
// argument it takes (and its key where a command comes as a JSON object), and the data points it
// sends, taken from the model so that every way of sending a command sends the same. A command
// is checked against this table once, where it comes in, and travels resolved from there.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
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
    /// The argument's key where the command comes as a JSON object, as the daemon's front ends
    /// take it: {"command":"move","direction":"left"}. Empty when it takes none.
    std::string_view parameter;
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

/// A command of the table with an argument it takes: made only by resolve_command, so that what
/// reaches the service has been checked, once.
class ResolvedCommand {
  public:
    const VacuumCommand& command() const { return *command_; }
    std::string_view name() const { return command_->name; }
    /// Empty for a command that takes none.
    const std::string& argument() const { return argument_; }
    /// The data points it sends.
    tuya::Json data_points() const { return command_->data_points(argument_); }

    bool operator==(const ResolvedCommand& other) const {
        return command_ == other.command_ && argument_ == other.argument_;
    }

  private:
    friend std::variant<ResolvedCommand, std::string> resolve_command(const VacuumCommand&,
                                                                      std::string);
    ResolvedCommand(const VacuumCommand& command, std::string argument)
        : command_(&command), argument_(std::move(argument)) {}

    const VacuumCommand* command_;
    std::string argument_;
};

/// `command` with `argument` (dropped by a command that takes none), or argument_error's words.
std::variant<ResolvedCommand, std::string> resolve_command(const VacuumCommand& command,
                                                           std::string argument);
/// The command named `name` with `argument`, or why not ("no command dance").
std::variant<ResolvedCommand, std::string> resolve_command(std::string_view name,
                                                           std::string argument);

}  // namespace dustel::service
