/*
 * Turns the payload of a command topic into a ParsedCommand, which holds either a resolved command
 * or the reason for refusing it. parse_command checks the length, then reads by topic: two topics
 * end in service::resolve_command, while send_command goes to daemon::parse_command_request. The
 * PAYLOADS table drives the lookup, the refusal text and command_payloads() alike, so a new row
 * reaches all three.
 */
#include "daemon/bridge/commands.hpp"

#include <string>
#include <utility>
#include <variant>

#include "dustel/dustel.hpp"

namespace dustel::mqtt {
namespace {

using daemon::ParsedCommand;

// Home Assistant's vacuum commands. This vacuum has no stop of its own: a pause is what holds
// it where it is. A spot clean is its work mode.
struct Payload {
    std::string_view payload;
    std::string_view command;
    // Null resolves the command with an empty argument. A pointer is kept because taking the
    // member's address does not need it to be initialised yet; its text is read at lookup.
    const StringEnum* argument;
};
const Payload PAYLOADS[] = {
    {"start", "play", nullptr},
    {"pause", "pause", nullptr},
    {"stop", "pause", nullptr},
    {"return_to_base", "home", nullptr},
    {"clean_spot", "mode", &WorkMode::SPOT},
    {"locate", "find", nullptr},
};

ParsedCommand refuse(std::string problem) {
    return {std::nullopt, std::move(problem)};
}

ParsedCommand resolved(std::variant<service::ResolvedCommand, std::string> resolution) {
    if (auto* problem = std::get_if<std::string>(&resolution)) return refuse(std::move(*problem));
    return {std::get<service::ResolvedCommand>(std::move(resolution))};
}

ParsedCommand from_command_topic(std::string_view payload) {
    // The match is exact and case-sensitive. "stop" and "pause" both resolve "pause", while
    // "clean_spot" resolves "mode" with the text of WorkMode::SPOT.
    for (const Payload& entry : PAYLOADS)
        if (entry.payload == payload)
            return resolved(service::resolve_command(
                entry.command, entry.argument ? entry.argument->str() : std::string()));
    std::string payloads;
    for (const std::string_view known : command_payloads()) {
        if (!payloads.empty()) payloads += ", ";
        payloads += known;
    }
    return refuse(daemon::shown_text(payload) + " is not a vacuum command (" + payloads + ")");
}

}  // namespace

std::string_view topic_suffix(CommandTopic topic) {
    switch (topic) {
        case CommandTopic::command:
            return "command";
        case CommandTopic::fan_speed:
            return "fan_speed/set";
        case CommandTopic::send_command:
            break;
    }
    return "send_command";
}

ParsedCommand parse_command(CommandTopic topic, std::string_view payload) {
    // Checked before any parsing, so an overlong payload is not quoted back: 256 bytes pass, 257
    // are refused.
    if (payload.size() > MAX_COMMAND_BYTES)
        return refuse("is longer than " + std::to_string(MAX_COMMAND_BYTES) + " bytes");
    switch (topic) {
        case CommandTopic::command:
            return from_command_topic(payload);
        case CommandTopic::fan_speed:
            return resolved(service::resolve_command("speed", std::string(payload)));
        case CommandTopic::send_command:
            break;
    }
    return daemon::parse_command_request(payload);
}

std::vector<std::string_view> command_payloads() {
    std::vector<std::string_view> payloads;
    for (const Payload& entry : PAYLOADS) payloads.push_back(entry.payload);
    return payloads;
}

std::vector<std::string_view> argument_values(std::string_view name) {
    const service::VacuumCommand* command = service::find_vacuum_command(name);
    // An unknown command name gives an empty list rather than a null dereference.
    return command ? command->members() : std::vector<std::string_view>{};
}

}  // namespace dustel::mqtt
