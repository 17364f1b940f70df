#pragma once
// dusteld's command line, read with CLI11: the credentials given on it, the credentials file and
// the log level. Free of I/O: the help and usage errors come back as text.
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "program/credentials.hpp"
#include "program/exit.hpp"
#include "program/secret_arguments.hpp"

namespace dustel::daemon {

struct Invocation {
    std::string config{program::DEFAULT_CONFIG};
    /// Empty when not given.
    std::string device_id;
    std::string ip;
    std::string local_code;
    bool verbose = false;
};

/// Exit status 2, with "dusteld: error: " + `message` as the one line on standard error.
program::Exit usage_error(std::string_view message);

/// Where each value of --local_code (or of an abbreviation of it, as --loc) stands among `args`
/// (the arguments after the program's name), as parse_invocation reads them, so that the caller
/// can blank it in the process's own argument vector.
std::vector<program::SecretSpan> local_code_places(const std::vector<std::string>& args);

/// Reads the arguments after the program's name. A long option may be abbreviated to any prefix
/// that fits it alone (--loc for --local_code), as dustel's and dustelctl's may. --help and
/// --version are an Exit with status 0 and the text on standard output; a malformed command line is
/// a usage error, which never shows the local key.
std::variant<Invocation, program::Exit> parse_invocation(const std::vector<std::string>& args);

}  // namespace dustel::daemon
