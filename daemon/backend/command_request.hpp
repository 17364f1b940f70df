#pragma once
// A command for the vacuum as the daemon's front ends take it from outside: a bare name ("find")
// or a JSON object naming the command and its one parameter ({"command":"mode","mode":"Edge"}),
// the form of Home Assistant's vacuum.send_command and of the web page's API alike. Anything
// outside the vacuum's commands and values is refused here, with a reason, so that it is never
// sent.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tuya/codec/json.hpp"

namespace dustel::daemon {

/// One command of the vacuum's command table: its name, and its argument (empty for none).
struct CommandRequest {
    std::string name;
    std::string argument{};
    bool operator==(const CommandRequest&) const = default;
};

/// A command, or what is wrong with the text it came as.
struct ParsedCommand {
    std::optional<CommandRequest> request;
    std::string problem{};
};

/// A bare command name, or a JSON object {"command": NAME[, PARAMETER: VALUE]}.
ParsedCommand parse_command_request(std::string_view text);
/// The same object already parsed.
ParsedCommand parse_command_object(const tuya::Json& object);

/// Nothing when `value` is one of `members`; else why not, naming `kind` ("fan speed") and
/// listing the members.
std::optional<std::string> member_problem(std::string_view value, std::string_view kind,
                                          const std::vector<std::string_view>& members);

/// Text from outside as a log line may show it: quoted, escaped and cut short.
std::string shown_text(std::string_view text);

/// "a, b, c".
std::string listed(const std::vector<std::string_view>& members);

/// The vacuum's values, in the model's order.
std::vector<std::string_view> fan_speeds();
std::vector<std::string_view> work_modes();
std::vector<std::string_view> directions();

}  // namespace dustel::daemon
