#include "daemon/backend/command_request.hpp"

#include <algorithm>

#include "dustel/dustel.hpp"
#include "tuya/codec/json.hpp"
#include "tuya/codec/literal.hpp"

namespace dustel::daemon {
namespace {

using Members = std::vector<std::string_view>;

template <typename Enum>
Members members_of() {
    Members values;
    for (const Enum* member : Enum::members()) values.push_back(member->value());
    return values;
}

Members none() {
    return {};
}

// The vacuum's commands by name, those with an argument as {"command": NAME, PARAMETER: VALUE}.
struct NamedCommand {
    std::string_view command;
    std::string_view parameter;
    std::string_view kind;
    Members (*members)();
};
const NamedCommand COMMANDS[] = {
    {"clean", "", "", none},
    {"play", "", "", none},
    {"pause", "", "", none},
    {"home", "", "", none},
    {"find", "", "", none},
    {"mode", "mode", "work mode", work_modes},
    {"speed", "speed", "fan speed", fan_speeds},
    {"move", "direction", "direction", directions},
};

ParsedCommand refuse(std::string problem) {
    return {std::nullopt, std::move(problem)};
}

}  // namespace

std::string shown_text(std::string_view text) {
    constexpr std::size_t LIMIT = 48;
    if (text.size() <= LIMIT) return tuya::literal_text(text);
    return tuya::literal_text(text.substr(0, LIMIT)) + "...";
}

std::string listed(const Members& members) {
    std::string out;
    for (const std::string_view member : members) {
        if (!out.empty()) out += ", ";
        out += member;
    }
    return out;
}

std::optional<std::string> member_problem(std::string_view value, std::string_view kind,
                                          const Members& members) {
    const bool known = std::any_of(members.begin(), members.end(),
                                   [value](std::string_view m) { return m == value; });
    if (known) return std::nullopt;
    return shown_text(value) + " is not one of the vacuum's " + std::string(kind) + "s (" +
           listed(members) + ")";
}

namespace {

// The command of that name, with its one parameter (name and value) when one was given.
ParsedCommand resolve(const std::string& name,
                      const std::optional<std::pair<std::string, tuya::Json>>& parameter) {
    const auto found = std::find_if(std::begin(COMMANDS), std::end(COMMANDS),
                                    [&](const NamedCommand& c) { return c.command == name; });
    if (found == std::end(COMMANDS)) {
        Members names;
        for (const auto& c : COMMANDS) names.push_back(c.command);
        return refuse(shown_text(name) + " is not a command of the vacuum (" + listed(names) + ")");
    }
    if (found->parameter.empty()) {
        if (parameter) return refuse(std::string(found->command) + " takes no parameter");
        return {CommandRequest{name, {}}};
    }
    const std::string form = "{\"command\":\"" + std::string(found->command) + "\",\"" +
                             std::string(found->parameter) + "\":...}";
    if (!parameter || parameter->first != found->parameter || !parameter->second.is_string())
        return refuse(std::string(found->command) + " needs its " + std::string(found->kind) +
                      " as " + form);
    const std::string value = parameter->second.get<std::string>();
    if (auto problem = member_problem(value, found->kind, found->members()))
        return refuse(*problem);
    return {CommandRequest{name, value}};
}

}  // namespace

ParsedCommand parse_command_object(const tuya::Json& object) {
    if (!object.is_object()) return refuse("is not a JSON object");
    const auto command = object.find("command");
    if (command == object.end() || !command->is_string()) return refuse("has no \"command\" text");
    std::optional<std::pair<std::string, tuya::Json>> parameter;
    for (const auto& [key, value] : object.items()) {
        if (key == "command") continue;
        if (parameter) return refuse("has more than one parameter");
        parameter.emplace(key, value);
    }
    return resolve(command->get<std::string>(), parameter);
}

ParsedCommand parse_command_request(std::string_view text) {
    if (!text.empty() && text.front() == '{')
        return parse_command_object(tuya::Json::parse(text, nullptr, false));
    return resolve(std::string(text), std::nullopt);
}

std::vector<std::string_view> fan_speeds() {
    return members_of<CleanSpeed>();
}

std::vector<std::string_view> work_modes() {
    return members_of<WorkMode>();
}

std::vector<std::string_view> directions() {
    return members_of<Direction>();
}

}  // namespace dustel::daemon
