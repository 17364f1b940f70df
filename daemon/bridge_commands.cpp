/*
 * Parses command topic payloads into a CommandRequest of a name and an argument, or a refusal
 * saying what was wrong. parse_command limits the length and picks the reader for the topic.
 * PAYLOADS maps fixed words onto commands, and SEND_COMMANDS describes which commands take a
 * parameter and which values it may have. Values are checked against the enums' own members, so
 * the accepted values, the refusal texts and the published lists stay in step.
 */
#include "daemon/bridge_commands.hpp"

#include <algorithm>

#include "dustel/dustel.hpp"
#include "tuya/codec/json.hpp"
#include "tuya/codec/literal.hpp"

namespace dustel::mqtt {
namespace {

using Members = std::vector<std::string_view>;

// Collects the text of an enum's members. The views point into the members, so they stay valid
// only as long as those do.
template <typename Enum>
Members members_of() {
    Members values;
    for (const Enum* member : Enum::members()) values.push_back(member->value());
    return values;
}

// Home Assistant's vacuum commands. This vacuum has no stop of its own: a pause is what holds
// it where it is. A spot clean is its work mode.
struct Payload {
    std::string_view payload;
    std::string_view command;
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

// What vacuum.send_command takes: the vacuum's commands by name, those with an argument as
// {"command": NAME, PARAMETER: VALUE}.
struct SendCommand {
    std::string_view command;
    std::string_view parameter;
    std::string_view kind;
    // A function rather than a list, so the enum's members are read when a command is checked and
    // not while this table is being initialised.
    Members (*members)();
};
Members none() {
    return {};
}
// An empty parameter marks a command that takes none; its kind and members are then not read. For
// "move" the parameter's key, "direction", differs from the command's name.
const SendCommand SEND_COMMANDS[] = {
    {"clean", "", "", none},
    {"play", "", "", none},
    {"pause", "", "", none},
    {"home", "", "", none},
    {"find", "", "", none},
    {"mode", "mode", "work mode", members_of<WorkMode>},
    {"speed", "speed", "fan speed", members_of<CleanSpeed>},
    {"move", "direction", "direction", members_of<Direction>},
};

// Text from outside, quoted and escaped, and cut short: it goes into a log line.
std::string shown(std::string_view text) {
    // Counts bytes before quoting and escaping, so the result can be longer than this. A text of
    // 48 bytes is shown whole; one of 49 loses its last byte and gains "...".
    constexpr std::size_t LIMIT = 48;
    if (text.size() <= LIMIT) return tuya::literal_text(text);
    return tuya::literal_text(text.substr(0, LIMIT)) + "...";
}

std::string list(Members members) {
    std::string out;
    for (const std::string_view member : members) {
        if (!out.empty()) out += ", ";
        out += member;
    }
    return out;
}

// Returns nothing when the value is known, otherwise the refusal's text. The plural is made by
// adding "s" to the kind, so a new kind must be a noun that allows it.
std::optional<std::string> member_problem(std::string_view value, std::string_view kind,
                                          Members members) {
    const bool known = std::any_of(members.begin(), members.end(),
                                   [value](std::string_view m) { return m == value; });
    if (known) return std::nullopt;
    return shown(value) + " is not one of the vacuum's " + std::string(kind) + "s (" +
           list(members) + ")";
}

ParsedCommand refuse(std::string problem) {
    return {std::nullopt, std::move(problem)};
}

ParsedCommand from_command_topic(std::string_view payload) {
    for (const Payload& entry : PAYLOADS)
        if (entry.payload == payload)
            return {CommandRequest{std::string(entry.command),
                                   entry.argument ? entry.argument->str() : std::string()}};
    return refuse(shown(payload) + " is not a vacuum command (" + list(command_payloads()) + ")");
}

// Takes a bare name or a JSON object and brings both to a name and an optional parameter, so the
// checks below serve either form. A bare "home" passes; a bare "speed" is refused further down,
// since it has no parameter.
ParsedCommand from_send_command(std::string_view payload) {
    std::string name;
    std::optional<std::pair<std::string, tuya::Json>> parameter;
    // Only the first byte decides: an object with a space before its brace is read as a command
    // name and refused as unknown.
    const bool json = !payload.empty() && payload.front() == '{';
    if (json) {
        // With exceptions turned off, malformed text gives a discarded value, which is not an
        // object either, so one test covers both cases.
        const tuya::Json object = tuya::Json::parse(payload, nullptr, false);
        if (!object.is_object()) return refuse("is not a JSON object");
        const auto command = object.find("command");
        if (command == object.end() || !command->is_string())
            return refuse("has no \"command\" text");
        name = command->get<std::string>();
        for (const auto& [key, value] : object.items()) {
            if (key == "command") continue;
            // A second key besides "command" is refused outright, so a sender is never left
            // thinking that an ignored parameter took effect.
            if (parameter) return refuse("has more than one parameter");
            parameter.emplace(key, value);
        }
    } else {
        name = std::string(payload);
    }

    const auto found = std::find_if(std::begin(SEND_COMMANDS), std::end(SEND_COMMANDS),
                                    [&](const SendCommand& c) { return c.command == name; });
    if (found == std::end(SEND_COMMANDS)) {
        Members names;
        for (const auto& c : SEND_COMMANDS) names.push_back(c.command);
        return refuse(shown(name) + " is not a command of the vacuum (" + list(names) + ")");
    }
    if (found->parameter.empty()) {
        if (parameter) return refuse(std::string(found->command) + " takes no parameter");
        return {CommandRequest{name, {}}};
    }
    // Shows the sender the expected shape; for "move" it reads {"command":"move","direction":...}.
    const std::string form = "{\"command\":\"" + std::string(found->command) + "\",\"" +
                             std::string(found->parameter) + "\":...}";
    // The order matters: the parameter is dereferenced only once it is known to exist. A wrong
    // key, as in {"command":"move","move":"..."}, and a value that is not a string get the same
    // answer.
    if (!parameter || parameter->first != found->parameter || !parameter->second.is_string())
        return refuse(std::string(found->command) + " needs its " + std::string(found->kind) +
                      " as " + form);
    const std::string value = parameter->second.get<std::string>();
    if (auto problem = member_problem(value, found->kind, found->members()))
        return refuse(*problem);
    return {CommandRequest{name, value}};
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
    // The limit comes before the JSON parser, which bounds the work one message can cause.
    if (payload.size() > MAX_COMMAND_BYTES)
        return refuse("is longer than " + std::to_string(MAX_COMMAND_BYTES) + " bytes");
    switch (topic) {
        case CommandTopic::command:
            return from_command_topic(payload);
        case CommandTopic::fan_speed:
            // The payload is the bare value, compared exactly, so a difference in case or a
            // trailing space is refused.
            if (auto problem = member_problem(payload, "fan speed", members_of<CleanSpeed>()))
                return refuse(*problem);
            return {CommandRequest{"speed", std::string(payload)}};
        case CommandTopic::send_command:
            break;
    }
    return from_send_command(payload);
}

std::vector<std::string_view> fan_speeds() {
    return members_of<CleanSpeed>();
}

std::vector<std::string_view> work_modes() {
    return members_of<WorkMode>();
}

std::vector<std::string_view> command_payloads() {
    Members payloads;
    for (const Payload& entry : PAYLOADS) payloads.push_back(entry.payload);
    return payloads;
}

}  // namespace dustel::mqtt
