#pragma once
// Lines under another logger's name ("dustel.mqtt") through the protocol client's logger: the
// same level, the same line form and the same destination, so that one -v and one test capture
// cover every logger of a program.
#include <string_view>

#include "tuya/codec/log.hpp"

namespace tuya::log {

/// Writes LEVEL:NAME:message when `level` is enabled.
void write_named(std::string_view name, Level level, std::string_view message);

}  // namespace tuya::log
