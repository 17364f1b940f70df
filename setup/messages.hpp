#pragma once
// How dustel-setup's lines start: "dustel-setup: " for a failure (exit status 1),
// "dustel-setup: error: " for a usage error (exit status 2).
#include <string>
#include <string_view>

#include "program/exit.hpp"

namespace dustel::setup {

/// "dustel-setup: " + `message`.
std::string failure_line(std::string_view message);

/// Exit status 1 with failure_line(`message`) on standard error.
program::Exit failure(std::string_view message);

/// Exit status 2 with "dustel-setup: error: " + `message` on standard error.
program::Exit usage_error(std::string_view message);

}  // namespace dustel::setup
