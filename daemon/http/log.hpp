#pragma once
// The web page's logger, "dustel.web": the server's start, logins, each command posted with its
// outcome, and what the server refuses or fails at.
#include "tuya/codec/named_log.hpp"

namespace dustel::web {

inline constexpr tuya::log::NamedLogger web_log{"dustel.web"};

}  // namespace dustel::web
