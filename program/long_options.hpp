#pragma once
// Long options as dustel reads them, for the programs that read theirs with CLI11: any prefix
// that fits one option alone stands for it (--loc for --local_code). CLI11 2.1 knows no
// abbreviations, so each is spelled out in full before it reads the arguments, and where the
// local key stands is found on the way.
#include <optional>
#include <string>
#include <vector>

#include "program/secret_arguments.hpp"

namespace CLI {
class App;
}

namespace dustel::program {

/// The arguments as CLI11 is to read them, and where the local key stands among them.
struct SpelledOut {
    std::vector<std::string> args;
    /// The values of --local_code, and those after an option that is none but is spelt like it
    /// (spelt_like_local_code): each runs to the end of its argument.
    std::vector<SecretSpan> keys;
    /// A usage error's text, when an option is given that CLI11 should not see: the first
    /// abbreviation that fits more than one option, or a long option with '-' where its name
    /// has '_'. Neither shows what follows an "=".
    std::optional<std::string> problem;
};

/// `args` (the arguments after the program's name) with every unambiguous abbreviation of a long
/// option of `app` or of its subcommands spelled out, up to a "--". What follows a short option
/// that takes a value, or a long one without "=", is that option's value, whatever it looks like.
SpelledOut spell_out_long_options(const CLI::App& app, const std::vector<std::string>& args);

}  // namespace dustel::program
