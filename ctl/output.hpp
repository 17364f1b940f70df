#pragma once
// Where dustelctl's lines go: results on standard output, failures and news about the link on
// standard error. Each line is flushed at once, so that a script reading a pipe (watch's lines
// in particular) sees it as it happens.
#include <functional>
#include <string>
#include <string_view>

#include "program/exit.hpp"

namespace dustel::ctl {

/// The vacuum could not be reached, did not answer or refused the command: the programs' failed
/// run (program::EXIT_FAILED), under the name dustelctl's texts give it.
inline constexpr int EXIT_UNREACHABLE = program::EXIT_FAILED;

struct Output {
    /// Each receives one line without its newline. The defaults write to stdout and stderr.
    std::function<void(std::string_view line)> out;
    std::function<void(std::string_view line)> err;
    /// Rewrites one transient line in place (a countdown); empty text clears it. Set only when
    /// standard output is a terminal, where such a line makes sense; there `out` and `err`
    /// clear it before their line.
    std::function<void(std::string_view text)> transient;

    /// Standard output and standard error.
    static Output standard();
};

/// "dustelctl: " + `message`, the form of every failure line.
std::string failure_line(std::string_view message);

}  // namespace dustel::ctl
