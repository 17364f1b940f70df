#pragma once
// What the vacuum is doing, in the words Home Assistant's vacuum entity knows (cleaning, docked,
// paused, idle, returning, error), derived from its work status, play/pause and error code. One
// table decides it, so every front end that shows an activity shows the same one.
#include <optional>
#include <span>
#include <string_view>

#include "tuya/codec/json.hpp"

namespace dustel::daemon {

/// A row of the table: the first row whose conditions all hold gives the activity.
struct ActivityRule {
    enum class Error { any, none, some };
    enum class Playing { any, yes, no };
    /// An error code other than the model's "no error".
    Error error = Error::any;
    /// The work status, as the vacuum reports it; empty for any.
    std::string_view work_status{};
    Playing playing = Playing::any;
    std::string_view activity{};
};

std::span<const ActivityRule> activity_rules();

/// The activity for these data points (by id), or nothing when no rule holds: a work status the
/// model does not know, or none reported yet (Home Assistant shows that as unknown).
std::optional<std::string_view> vacuum_activity(const tuya::Json& dps);

}  // namespace dustel::daemon
