#pragma once
// The daemon's own logger, "dustel.daemon": its start and stop, the vacuum's link coming up and
// going down, and what goes wrong around them. Each front end has its own (dustel.mqtt,
// dustel.web); the protocol client keeps dustel.tuya.
#include "tuya/codec/named_log.hpp"

namespace dustel::daemon {

inline constexpr tuya::log::NamedLogger daemon_log{"dustel.daemon"};
/// What the daemon says of its control socket's clients (dustelctl): each set with its outcome.
inline constexpr tuya::log::NamedLogger control_log{"dustel.control"};

}  // namespace dustel::daemon
