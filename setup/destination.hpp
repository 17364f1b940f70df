#pragma once
// Where the credentials file goes: the path given with --write, else the programs' default,
// which only root may write and which is written only after asking at a terminal.
#include <string>
#include <variant>

#include "program/exit.hpp"
#include "setup/options.hpp"

namespace dustel::setup {

struct Destination {
    std::string path;
    /// Ask the user before writing: the path was not given.
    bool ask_first = false;
};

/// --write's path; without it /etc/dustel.conf, asked for first, when the user is root at a
/// terminal. Otherwise a usage error that says to give --write.
std::variant<Destination, program::Exit> choose_destination(const SetupOptions& options, bool root,
                                                            bool terminal);

}  // namespace dustel::setup
