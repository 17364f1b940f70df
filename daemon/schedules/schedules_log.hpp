#pragma once
// The schedules' logger, "dustel.schedules": each run with its outcome, the return after a timed
// clean, a step of the wall clock, and a schedules file that cannot be read or written.
#include "tuya/codec/named_log.hpp"

namespace dustel::schedules {

inline constexpr tuya::log::NamedLogger schedules_log{"dustel.schedules"};

}  // namespace dustel::schedules
