#pragma once
// dustel-setup's command line, read with CLI11. Free of I/O: the help and usage errors come back
// as text. The Access Secret is not among the options: an attempt to give it here is refused
// without showing it, and its text blanked in the process's own argument list.
#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "program/exit.hpp"
#include "program/secret_arguments.hpp"

namespace dustel::setup {

inline constexpr std::string_view DEFAULT_DESTINATION = "/etc/dustel.conf";

struct SetupOptions {
    /// A code of regions(); empty when only --api-url is given.
    std::string region;
    /// "https://HOST[:PORT][/PATH]": --api-url, else the region's host.
    std::string api_url;
    std::string access_id;
    /// Empty when not given.
    std::string access_secret_file;
    /// Print the devices instead of writing a file (--list, or --json or --show-keys).
    bool list = false;
    bool json = false;
    bool show_keys = false;
    /// The device to write, or to list alone; empty when not given.
    std::string device;
    /// The file to write; nothing when not given.
    std::optional<std::string> write;
    bool force = false;
    /// How long to listen for the devices' announcements; zero with --no-scan.
    std::chrono::milliseconds scan{6'000};
    /// A certificate authority trusted besides the system's; empty when not given.
    std::string cafile;
    bool verbose = false;
};

/// Where an Access Secret given on the command line stands among `args` (the arguments after
/// the program's name): the value of --access-secret, after its "=" or as the next argument.
std::vector<program::SecretSpan> secret_places(const std::vector<std::string>& args);

/// Reads the arguments after the program's name. A long option may be abbreviated to any prefix
/// that fits it alone. --help and --version are an Exit with status 0; anything malformed, an
/// unknown region, options that do not go together, or an Access Secret given here, is a usage
/// error.
std::variant<SetupOptions, program::Exit> parse_options(const std::vector<std::string>& args);

}  // namespace dustel::setup
