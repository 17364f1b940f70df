#pragma once
// A command for the vacuum as the daemon's front ends take it from outside: a bare name ("find")
// or a JSON object naming the command and its one parameter ({"command":"mode","mode":"Edge"}),
// the form of Home Assistant's vacuum.send_command and of the web page's API alike. It is read
// over the service's command table and resolved there, once: anything outside the vacuum's
// commands and values is refused here, with a reason, so that it is never sent.
#include <optional>
#include <string>
#include <string_view>

#include "service/commands.hpp"
#include "tuya/codec/json.hpp"

namespace dustel::daemon {

/// A command, or what is wrong with the text it came as.
struct ParsedCommand {
    std::optional<service::ResolvedCommand> command;
    std::string problem{};
};

/// A bare command name, or a JSON object {"command": NAME[, PARAMETER: VALUE]}.
ParsedCommand parse_command_request(std::string_view text);
/// The same object already parsed.
ParsedCommand parse_command_object(const tuya::Json& object);

/// Text from outside as a log line or a refusal may show it: quoted, escaped and cut short.
std::string shown_text(std::string_view text);

}  // namespace dustel::daemon
