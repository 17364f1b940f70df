#include "ctl/invocation.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <optional>
#include <sstream>

#include "ctl/commands.hpp"
#include "ctl/output.hpp"
#include "dustel/version.hpp"
#include "front/socket_path.hpp"
#include "tuya/codec/literal.hpp"

namespace dustel::ctl {
namespace {

constexpr const char* DESCRIPTION =
    "Asks or tells a Dustel robot vacuum one thing over the local network, one connection per "
    "run: through the running dustel's control socket when one answers there, else directly.";
constexpr const char* FOOTER =
    "Run 'dustelctl SUBCOMMAND --help' for a subcommand's own help.\n"
    "Exit status: 0 done, 1 the vacuum could not be reached or did not answer, 2 usage error.";

constexpr const char* SUBCOMMAND_FOOTER =
    "The options of dustelctl (credentials, --json, --direct, --socket, --verbose) may come\n"
    "before or after the subcommand; 'dustelctl --help' lists them.";

constexpr std::string_view KEY_SHOWN = "(the local key)";

std::string one_line(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

// CLI11's messages quote the arguments they could not place, and a key that begins with '-'
// reads as an option: whatever followed --local_code is taken out of the text.
std::string without_keys(std::string message, const std::vector<std::string>& args) {
    constexpr std::string_view OPTION = "--local_code";
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string key;
        if (args[i] == OPTION && i + 1 < args.size()) {
            key = args[i + 1];
        } else if (args[i].starts_with(std::string(OPTION) + "=")) {
            key = args[i].substr(OPTION.size() + 1);
        }
        if (key.empty()) continue;
        for (auto at = message.find(key); at != std::string::npos;
             at = message.find(key, at + KEY_SHOWN.size()))
            message.replace(at, key.size(), KEY_SHOWN);
    }
    return message;
}

std::string subcommand_list(const CLI::App& app) {
    std::string list;
    for (const CLI::App* sub : app.get_subcommands({})) {
        if (!list.empty()) list += ", ";
        list += sub->get_name();
    }
    return list;
}

std::string command_description(const VacuumCommand& command) {
    std::string text(command.description);
    if (!command.argument.empty()) text += " (" + member_list(command) + ")";
    return text;
}

// An argument outside its enumeration would be sent as it is, and the vacuum would take it
// without complaint; the front end is where a typing error can still be caught.
std::optional<Exit> check_member(const Invocation& invocation) {
    const VacuumCommand* command = find_vacuum_command(invocation.subcommand);
    if (command == nullptr || command->argument.empty()) return std::nullopt;
    const auto members = command->members();
    if (std::find(members.begin(), members.end(), invocation.argument) != members.end())
        return std::nullopt;
    return usage_error(tuya::literal_text(invocation.argument) + " is not a " +
                       std::string(command->argument_kind) +
                       "; choose one of: " + member_list(*command));
}

}  // namespace

Exit usage_error(std::string_view message) {
    return Exit{EXIT_USAGE, "", failure_line("error: " + std::string(message)) + "\n"};
}

std::variant<Invocation, Exit> parse_invocation(const std::vector<std::string>& args) {
    Invocation invocation;
    CLI::App app{DESCRIPTION, "dustelctl"};
    // Options of the program may follow the subcommand: `dustelctl status --json`.
    app.fallthrough();
    app.require_subcommand(1);
    app.footer(FOOTER);
    app.add_option("-c,--config", invocation.config,
                   "credentials file (default " + std::string(DEFAULT_CONFIG) + ")")
        ->type_name("CONFIG");
    app.add_option("--device_id", invocation.device_id, "the vacuum's device id")
        ->type_name("DEVICE_ID");
    app.add_option("--ip", invocation.ip,
                   "the vacuum's address (IPv4 address or host name), or auto: the address it "
                   "announces")
        ->type_name("IP");
    app.add_option("--local_code", invocation.local_code, "the vacuum's 16-character local key")
        ->type_name("LOCAL_CODE");
    app.add_flag("--json", invocation.json,
                 "print one JSON object instead of text (watch: one per line)");
    app.add_flag("--direct", invocation.direct,
                 "connect to the vacuum itself, even when a running dustel serves it");
    app.add_option("--socket", invocation.socket,
                   "dustel's control socket (default: control_socket in the credentials file, "
                   "else " +
                       std::string(front::CONTROL_SOCKET_DIRECTORY) + "/DEVICE_ID.sock)")
        ->type_name("PATH");
    app.add_flag("-v,--verbose", invocation.verbose,
                 "log at DEBUG level: connects, every frame sent and received");
    app.set_version_flag("--version", "dustelctl " + std::string(VERSION),
                         "print dustelctl's version and exit");

    std::vector<CLI::App*> subs;
    CLI::App* scan = app.add_subcommand(
        "scan", "list the devices that announce themselves on the local network");
    scan->add_option("--seconds", invocation.seconds, "how long to listen (default 6)")
        ->type_name("N")
        ->check(CLI::Range(1, 3600));
    subs.push_back(scan);
    subs.push_back(app.add_subcommand("status", "print the vacuum's state and exit"));
    subs.push_back(
        app.add_subcommand("watch", "print every change the vacuum reports, until Ctrl-C"));
    for (const auto& command : vacuum_commands()) {
        CLI::App* sub = app.add_subcommand(std::string(command.name), command_description(command));
        if (!command.argument.empty())
            sub->add_option(std::string(command.argument), invocation.argument,
                            "one of: " + member_list(command))
                ->type_name("")
                ->required();
        subs.push_back(sub);
    }
    for (CLI::App* sub : subs) sub->footer(SUBCOMMAND_FOOTER);

    // CLI11 takes the arguments last first.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::ParseError& error) {
        if (error.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
            std::ostringstream out, err;
            app.exit(error, out, err);
            return Exit{EXIT_DONE, out.str(), err.str()};
        }
        // A word that names no subcommand is left over, and CLI11 only says that none was given.
        if (app.get_subcommands().empty() && !app.remaining().empty())
            return usage_error(tuya::literal_text(app.remaining().front()) +
                               " is not a subcommand; choose one of: " + subcommand_list(app));
        return usage_error(without_keys(one_line(error.what()), args));
    }
    invocation.subcommand = app.get_subcommands().front()->get_name();
    if (auto exit = check_member(invocation)) return *exit;
    return invocation;
}

}  // namespace dustel::ctl
