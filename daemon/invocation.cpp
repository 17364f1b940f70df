/*
 * Turns dusteld's arguments into settings or into an exit with its text. Both entry points
 * describe the same options to a fresh CLI11 app and spell out abbreviated options first; parsing
 * follows in one of them alone. The key positions found while spelling out serve to blank the
 * arguments and to clean error texts.
 */
#include "daemon/invocation.hpp"

#include <CLI/CLI.hpp>

#include "dustel/version.hpp"
#include "program/command_line.hpp"
#include "program/long_options.hpp"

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

// CLI11 keeps references to the fields and writes them while parsing, so `invocation` must outlive
// `app`; the callers declare it first.
void define(CLI::App& app, Invocation& invocation) {
    app.footer(FOOTER);
    program::add_credential_options(app, {invocation.config, invocation.device_id, invocation.ip,
                                          invocation.local_code, "ID", "KEY"});
    app.add_flag("-v,--verbose", invocation.verbose,
                 "log at DEBUG level: connects, every frame sent and received");
    app.set_version_flag("--version", "dusteld " + std::string(VERSION),
                         "print dusteld's version and exit");
}

}  // namespace

// The newline is added here: "bad port" becomes "dusteld: error: bad port" and a line end.
program::Exit usage_error(std::string_view message) {
    return program::Exit{program::EXIT_USAGE, "", "dusteld: error: " + std::string(message) + "\n"};
}

// Nothing is parsed, so `ignored` only gives the options something to bind to. A spelling problem
// is passed over and the keys found are still returned.
std::vector<program::SecretSpan> local_code_places(const std::vector<std::string>& args) {
    Invocation ignored;
    CLI::App app{DESCRIPTION, "dusteld"};
    define(app, ignored);
    return program::spell_out_long_options(app, args).keys;
}

std::variant<Invocation, program::Exit> parse_invocation(const std::vector<std::string>& args) {
    Invocation invocation;
    CLI::App app{DESCRIPTION, "dusteld"};
    define(app, invocation);
    const program::SpelledOut spelled = program::spell_out_long_options(app, args);
    // CLI11 quotes what it could not place, and a key that begins with '-' reads as an option:
    // every key given is taken out of the text.
    const auto error = [&](std::string message) {
        // The spans count within the original `args`, not the spelled-out ones, so those are what
        // is passed.
        return usage_error(program::hide_local_keys(std::move(message), args, spelled.keys));
    };
    // Leaves before CLI11 runs, yet through the same lambda, so this text loses its keys too.
    if (spelled.problem) return error(*spelled.problem);
    const auto exit = program::parse_command_line(app, spelled.args, error);
    if (exit) return *exit;
    return invocation;
}

}  // namespace dustel::daemon
