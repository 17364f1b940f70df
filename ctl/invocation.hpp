#pragma once
// dustelctl's command line, read with CLI11: the subcommand and its argument, the credentials
// given on it and the output options. Free of I/O: the help and usage errors come back as text.
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "program/credentials.hpp"
#include "program/exit.hpp"
#include "program/secret_arguments.hpp"

namespace dustel::ctl {

/// `dustelctl schedule ...`: what to do with dusteld's schedules, and what it takes.
struct ScheduleWords {
    /// "list", "add", "remove", "enable", "disable", "pause" or "resume".
    std::string what{};
    /// remove, enable, disable: the schedule's id.
    std::string id{};
    /// add: the days (Monday first, as dusteld names them) and the time, HH:MM.
    std::vector<std::string> days{};
    std::string time{};
    /// add: "clean" or "home", and for clean the mode, speed and minutes (empty or 0: not
    /// given).
    std::string action = "clean";
    std::string mode{};
    std::string speed{};
    int minutes = 0;
};

struct Invocation {
    /// "scan", "status", "watch", "schedule", or the name of one of the vacuum's commands.
    std::string subcommand;
    /// scan: how long to listen, in seconds.
    int seconds = 6;
    /// The MODE, SPEED or DIRECTION of the commands that take one, a member of its enumeration.
    std::string argument;
    std::string config{program::DEFAULT_CONFIG};
    /// Empty when not given.
    std::string device_id;
    std::string ip;
    std::string local_code;
    bool json = false;
    bool verbose = false;
    /// Connect to the vacuum itself even when dustel's control socket answers.
    bool direct = false;
    /// dustel's control socket as given by --socket; empty when not given.
    std::string socket;
    ScheduleWords schedule;
};

/// Exit status 2, with "dustelctl: error: " + `message` as the one line on standard error.
program::Exit usage_error(std::string_view message);

/// Where each value of --local_code (or of an abbreviation of it, as --loc) stands among `args`
/// (the arguments after the program's name), as parse_invocation reads them, so that the caller
/// can blank them in the process's own argument vector. Each runs to the end of its argument.
std::vector<program::SecretSpan> local_code_places(const std::vector<std::string>& args);

/// Reads the arguments after the program's name. A long option may be abbreviated to any prefix
/// that fits it alone (--loc for --local_code), as dustel's own may. --help and --version are an
/// Exit with status 0 and the help or the version on standard output; a malformed command line, or
/// an argument that is not a member of its enumeration, is a usage error.
std::variant<Invocation, program::Exit> parse_invocation(const std::vector<std::string>& args);

}  // namespace dustel::ctl
