#pragma once
// Where the Access Secret comes from: a file, the environment, or the user at the terminal;
// never the command line, which every user of the machine may see in the process list.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "program/exit.hpp"
#include "setup/terminal.hpp"

namespace dustel::setup {

inline constexpr std::string_view SECRET_VARIABLE = "DUSTEL_ACCESS_SECRET";

/// DUSTEL_ACCESS_SECRET's value, and the variable gone: its text overwritten where the process
/// keeps it (what /proc/PID/environ shows) and taken out of the environment, so that no child
/// inherits it. Nothing when it is not set.
std::optional<std::string> take_secret_from_environment();

/// The Access Secret, without the whitespace around it: from `file` when one is given, else
/// from DUSTEL_ACCESS_SECRET, else asked with `ask_hidden` (empty when there is no terminal). A
/// file that cannot be read, a source that holds nothing but whitespace, or no source at all is
/// a usage error (exit status 2) whose text never shows any of it.
std::variant<std::string, program::Exit> read_access_secret(const std::string& file,
                                                            const Ask& ask_hidden);

}  // namespace dustel::setup
