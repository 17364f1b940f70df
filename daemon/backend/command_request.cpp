/*
 * Turns text from outside into a resolved command or a reason for refusing it. Bare names and JSON
 * objects meet in one function, which looks the name up, checks that a parameter is there exactly
 * when the command takes one, and leaves the value to the service's table. A refusal is returned
 * with no command set, so callers test the command before using it.
 */
#include "daemon/backend/command_request.hpp"

#include <utility>
#include <variant>

#include "tuya/codec/literal.hpp"

namespace dustel::daemon {
namespace {

ParsedCommand refuse(std::string problem) {
    return {std::nullopt, std::move(problem)};
}

std::string command_names() {
    std::string names;
    for (const auto& command : service::vacuum_commands()) {
        if (!names.empty()) names += ", ";
        names += command.name;
    }
    return names;
}

// The command of that name, with its one parameter (key and value) when one was given.
ParsedCommand resolve(const std::string& name,
                      const std::optional<std::pair<std::string, tuya::Json>>& parameter) {
    const service::VacuumCommand* found = service::find_vacuum_command(name);
    if (found == nullptr)
        return refuse(shown_text(name) + " is not a command of the vacuum (" + command_names() +
                      ")");
    std::string argument;
    if (found->parameter.empty()) {
        // Refused rather than dropped, so that a sender does not take an ignored value for an
        // accepted one.
        if (parameter) return refuse(std::string(found->name) + " takes no parameter");
    } else {
        // A missing parameter, another key and a value that is not a string all get the same
        // answer, the form to send; a number is not converted to text.
        if (!parameter || parameter->first != found->parameter || !parameter->second.is_string())
            return refuse(std::string(found->name) + " needs its " +
                          std::string(found->argument_kind) + " as {\"command\":\"" +
                          std::string(found->name) + "\",\"" + std::string(found->parameter) +
                          "\":...}");
        argument = parameter->second.get<std::string>();
    }
    auto resolved = service::resolve_command(*found, std::move(argument));
    if (auto* problem = std::get_if<std::string>(&resolved)) return refuse(std::move(*problem));
    return {std::get<service::ResolvedCommand>(std::move(resolved))};
}

}  // namespace

std::string shown_text(std::string_view text) {
    // Counted in bytes before escaping, so the result can be longer: a text of 60 bytes shows its
    // first 48 as a literal, with the dots after it.
    constexpr std::size_t LIMIT = 48;
    if (text.size() <= LIMIT) return tuya::literal_text(text);
    return tuya::literal_text(text.substr(0, LIMIT)) + "...";
}

ParsedCommand parse_command_object(const tuya::Json& object) {
    if (!object.is_object()) return refuse("is not a JSON object");
    const auto command = object.find("command");
    if (command == object.end() || !command->is_string()) return refuse("has no \"command\" text");
    std::optional<std::pair<std::string, tuya::Json>> parameter;
    // {"command":"mode","mode":"Edge"} leaves the pair "mode" and "Edge"; a second key beside the
    // command ends in a refusal, whatever its name.
    for (const auto& [key, value] : object.items()) {
        if (key == "command") continue;
        if (parameter) return refuse("has more than one parameter");
        parameter.emplace(key, value);
    }
    return resolve(command->get<std::string>(), parameter);
}

ParsedCommand parse_command_request(std::string_view text) {
    // Parsing with exceptions off turns malformed JSON into a discarded value, which is not an
    // object and is refused as such.
    if (!text.empty() && text.front() == '{')
        return parse_command_object(tuya::Json::parse(text, nullptr, false));
    return resolve(std::string(text), std::nullopt);
}

}  // namespace dustel::daemon
