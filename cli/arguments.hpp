#pragma once
// The command line, read in two passes: the first finds the credentials and the config path
// among arguments it otherwise ignores, the second reads the whole option table once the
// credentials file has supplied the defaults. Usage, help and error texts follow the layout of
// an 80-column terminal whatever the real one is, so they are the same everywhere.
//
// The parser never prints and never exits: when the process should end it says so with an Exit.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "program/credentials.hpp"
#include "program/exit.hpp"
#include "program/secret_arguments.hpp"

namespace dustel::cli {

inline constexpr std::int64_t DEFAULT_TIME = 20;

struct FirstPass {
    std::string config{program::DEFAULT_CONFIG};
    std::optional<std::string> device_id;
    std::optional<std::string> ip;
    std::optional<std::string> local_code;
    /// Every --local_code value read, in order, including those a later one replaced.
    std::vector<program::SecretSpan> local_code_spans;
};

/// Defaults of the second pass, worked out from the first pass and the credentials file.
struct SecondPassDefaults {
    std::string config{program::DEFAULT_CONFIG};
    std::optional<std::string> device_id;
    std::optional<std::string> ip;
    std::optional<std::string> local_code;
};

struct Settings {
    std::string config{program::DEFAULT_CONFIG};
    std::optional<std::string> device_id;
    std::optional<std::string> ip;
    std::optional<std::string> local_code;
    std::int64_t time = DEFAULT_TIME;  ///< minutes; time * 60 seconds always fits in 64 bits
    bool pause = false;
    bool go_home = false;
    bool debug = false;
    bool verbose = false;
    bool quiet = false;
};

/// `args` are the arguments after the program name; SecretSpan::argument indexes them.
/// `prog` is the program name as program_name() gives it.
std::variant<FirstPass, program::Exit> parse_first_pass(std::span<const std::string> args,
                                                        std::string_view prog);

std::variant<Settings, program::Exit> parse_second_pass(std::span<const std::string> args,
                                                        std::string_view prog,
                                                        const SecondPassDefaults& defaults);

/// A usage error of the full option table, for the checks made after parsing.
program::Exit usage_error(std::string_view prog, std::string_view message);

/// The name under which the program was invoked: the part of argv[0] after its last "/".
std::string program_name(std::string_view argv0);

}  // namespace dustel::cli
