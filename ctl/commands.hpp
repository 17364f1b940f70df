#pragma once
// The vacuum's eight commands as dustelctl offers them: the subcommand, its help line, the
// argument it takes, the data points it sends and the model's method that sends them.
#include <asio/awaitable.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dustel/dustel.hpp"
#include "tuya/codec/json.hpp"

namespace dustel::ctl {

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
    /// Sends the command through the model; `callback` receives the acknowledgement.
    asio::awaitable<void> (*send)(Dustel& vacuum, std::string argument,
                                  tuya::ReplyCallback callback);
};

std::span<const VacuumCommand> vacuum_commands();
/// The command of subcommand `name`, or nullptr.
const VacuumCommand* find_vacuum_command(std::string_view name);
/// The members as help and errors list them: "auto, Nosweep, SmallRoom, Edge, Spot".
std::string member_list(const VacuumCommand& command);

}  // namespace dustel::ctl
