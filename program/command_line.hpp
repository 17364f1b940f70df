#pragma once
// What the command lines of dustelctl and dusteld share, read with CLI11: the options that give
// the vacuum's credentials, and the reading itself, with the help and the version as an Exit.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "program/exit.hpp"

namespace CLI {
class App;
}

namespace dustel::program {

/// Where the credential options land, and how the help names the values of two of them.
struct CredentialOptions {
    std::string& config;
    std::string& device_id;
    std::string& ip;
    std::string& local_code;
    std::string device_id_value;
    std::string local_code_value;
};

/// -c/--config, --device_id, --ip (an address, or auto) and --local_code, in that order.
void add_credential_options(CLI::App& app, const CredentialOptions& options);

/// Reads `args` (the arguments after the program's name) with `app`. Nothing once they are
/// read; --help and --version are an Exit with status 0 and their text; any other error ends as
/// `failed` says, given CLI11's text on one line.
std::optional<Exit> parse_command_line(CLI::App& app, const std::vector<std::string>& args,
                                       const std::function<Exit(std::string message)>& failed);

}  // namespace dustel::program
