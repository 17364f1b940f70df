/*
 * Binds the credential options to the caller's strings and runs CLI11 over the arguments, turning
 * a parse that stops early into an Exit. The options are registered first and written during the
 * parse, so the strings that CredentialOptions refers to must still exist then.
 */
#include "program/command_line.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <sstream>

#include "program/credentials.hpp"

namespace dustel::program {

void add_credential_options(CLI::App& app, const CredentialOptions& options) {
    app.add_option("-c,--config", options.config,
                   "credentials file (default " + std::string(DEFAULT_CONFIG) + ")")
        ->type_name("CONFIG");
    app.add_option("--device_id", options.device_id, "the vacuum's device id")
        ->type_name(options.device_id_value);
    app.add_option("--ip", options.ip,
                   "the vacuum's address (IPv4 address or host name), or auto: the address it "
                   "announces")
        ->type_name("IP");
    app.add_option("--local_code", options.local_code, "the vacuum's 16-character local key")
        ->type_name(options.local_code_value);
}

std::optional<Exit> parse_command_line(CLI::App& app, const std::vector<std::string>& args,
                                       const std::function<Exit(std::string message)>& failed) {
    // CLI11 takes the arguments last first.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::ParseError& e) {
        // CLI11 also throws for the help and the version; the exit code Success tells these from
        // usage errors.
        if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
            // app.exit writes to the streams it is given, so the text lands in the Exit and not on
            // the terminal.
            std::ostringstream out, err;
            app.exit(e, out, err);
            return Exit{EXIT_DONE, out.str(), err.str()};
        }
        std::string message = e.what();
        std::replace(message.begin(), message.end(), '\n', ' ');
        return failed(std::move(message));
    }
    return std::nullopt;
}

}  // namespace dustel::program
