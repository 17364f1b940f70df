#pragma once
// A subscription to what a backend tells (reports, changes of the link) is held as the library's
// own are: it ends when the handle is destroyed or reset.
#include "tuya/client/subscription.hpp"

namespace dustel::daemon {

using tuya::Subscription;

}  // namespace dustel::daemon
