#pragma once
// How the daemon's front ends name an outcome to programs (the bridge's result, the page's
// answer): a sent command whose answer did not come, for whatever reason, is "no_answer", as
// the vacuum may have carried it out either way.
#include <string_view>

#include "service/outcome.hpp"

namespace dustel::daemon {

/// "acknowledged", "refused", "no_answer", "not_connected" or "invalid".
std::string_view outcome_name(const service::Outcome& outcome);

}  // namespace dustel::daemon
