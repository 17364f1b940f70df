/*
 * Turns dusteld's command line into either an Invocation to run with or an Exit holding a status
 * and the text to print. parse_invocation() has define() bind the options to the Invocation's
 * fields and lets CLI11 fill them in. Help and version requests end in an Exit with success. A
 * parse error ends in one from usage_error(), after local_code_places() has told where the key
 * stands in the arguments so that it can be cut from the message.
 */
#include "daemon/daemon_invocation.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <sstream>

#include "dustel/version.hpp"

namespace dustel::daemon {
namespace {

constexpr const char* DESCRIPTION =
    "Keeps the link to a Dustel robot vacuum over the local network, serves dustelctl on the "
    "control socket as dustel does, and bridges the vacuum to MQTT and Home Assistant when the "
    "credentials file has the mqtt key. It sends the vacuum no command of its own.";
constexpr const char* FOOTER =
    "Credentials given on the command line switch the credentials file off entirely (and with\n"
    "it the MQTT bridge, whose settings live there).\n"
    "Exit status: 0 stopped by SIGINT or SIGTERM, 1 the vacuum is already served by another\n"
    "program or the run failed, 2 usage error.";
constexpr std::string_view LOCAL_CODE = "--local_code";
constexpr std::string_view KEY_SHOWN = "(the local key)";

// CLI11 keeps references to the fields bound here and writes them while parsing, so `invocation`
// must outlive the parse and stay where it is.
void define(CLI::App& app, Invocation& invocation) {
    app.footer(FOOTER);
    app.add_option("-c,--config", invocation.config,
                   "credentials file (default " + std::string(program::DEFAULT_CONFIG) + ")")
        ->type_name("CONFIG");
    app.add_option("--device_id", invocation.device_id, "the vacuum's device id")->type_name("ID");
    app.add_option("--ip", invocation.ip,
                   "the vacuum's address (IPv4 address or host name), or auto: the address it "
                   "announces")
        ->type_name("IP");
    app.add_option("--local_code", invocation.local_code, "the vacuum's 16-character local key")
        ->type_name("KEY");
    app.add_flag("-v,--verbose", invocation.verbose,
                 "log at DEBUG level: connects, every frame sent and received");
    app.set_version_flag("--version", "dusteld " + std::string(VERSION),
                         "print dusteld's version and exit");
}

std::string one_line(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

}  // namespace

program::Exit usage_error(std::string_view message) {
    return program::Exit{program::EXIT_USAGE, "", "dusteld: error: " + std::string(message) + "\n"};
}

// A place is an argument index, an offset and a length. In "--local_code=abc" the key starts at
// 13, after the 12 characters of the option and the equals sign, and is 3 long.
std::vector<program::SecretSpan> local_code_places(const std::vector<std::string>& args) {
    std::vector<program::SecretSpan> places;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // After "--" the rest is positional, so a later --local_code is no option there.
        if (arg == "--") break;
        if (arg == LOCAL_CODE) {
            // An option at the very end has no value to report; otherwise the value is stepped
            // over, even if it looks like an option itself.
            if (i + 1 < args.size()) {
                ++i;
                places.push_back({i, 0, args[i].size()});
            }
        } else if (arg.starts_with(std::string(LOCAL_CODE) + "=")) {
            places.push_back({i, LOCAL_CODE.size() + 1, arg.size() - LOCAL_CODE.size() - 1});
        }
    }
    return places;
}

std::variant<Invocation, program::Exit> parse_invocation(const std::vector<std::string>& args) {
    Invocation invocation;
    CLI::App app{DESCRIPTION, "dusteld"};
    define(app, invocation);
    // CLI11 takes the arguments last first.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::ParseError& e) {
        // CLI11 reports --help and --version by throwing too, with the success code; exit() then
        // writes their text to the streams.
        if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
            std::ostringstream out, err;
            app.exit(e, out, err);
            return program::Exit{program::EXIT_DONE, out.str(), err.str()};
        }
        // CLI11 quotes what it could not place, which may be the key.
        std::string message = one_line(e.what());
        for (const auto& place : local_code_places(args)) {
            const std::string key = args[place.argument].substr(place.offset, place.length);
            if (key.empty()) continue;
            // The search goes on behind the inserted text: a key that occurs within KEY_SHOWN
            // would otherwise be found again without end.
            for (auto at = message.find(key); at != std::string::npos;
                 at = message.find(key, at + KEY_SHOWN.size()))
                message.replace(at, key.size(), KEY_SHOWN);
        }
        return usage_error(message);
    }
    return invocation;
}

}  // namespace dustel::daemon
