#pragma once
// What the schedules need of the vacuum, and nothing of how the daemon reaches it: the daemon
// implements this over its vacuum service, the tests over a stand-in. Everything is called on the
// loop's one thread.
#include <asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>

#include "tuya/client/subscription.hpp"

namespace dustel::schedules {

class ScheduleVacuum {
  public:
    virtual ~ScheduleVacuum() = default;

    /// Whether the link to the vacuum is up: the vacuum has answered on it.
    virtual bool link_up() const = 0;
    /// What the vacuum is doing, in the daemon's words for it ("docked", "idle", "cleaning",
    /// "paused", "returning", "error"), or nothing when that is not known (no status reported
    /// yet, or one the model does not know). A run starts only from "docked" or "idle".
    virtual std::optional<std::string> activity() const = 0;
    /// Runs one command of the vacuum's command table (service::vacuum_commands: "clean",
    /// "mode", "speed", "pause", "home") with its argument (empty for one that takes none), and
    /// returns once the vacuum has answered or the wait has ended: nothing when it acknowledged,
    /// else why not, in words ("no answer from the vacuum").
    virtual asio::awaitable<std::optional<std::string>> command(std::string name,
                                                                std::string argument) = 0;
    /// Calls `changed` after every change of the link and every report of the vacuum, until the
    /// handle is destroyed.
    virtual tuya::Subscription watch(std::function<void()> changed) = 0;
};

}  // namespace dustel::schedules
