#pragma once
// What the daemon's front ends need from the vacuum, and nothing of how it gets it: the daemon
// implements this over its vacuum service, the tests over a stand-in. Everything is called on
// the loop's one thread.
#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "daemon/backend/command_outcome.hpp"
#include "daemon/backend/subscription.hpp"
#include "tuya/codec/json.hpp"

namespace dustel::daemon {

/// The vacuum as last heard.
struct VacuumSnapshot {
    /// Whom the daemon serves: the device id, the address it connects to (or last connected
    /// to), the protocol version ("3.3").
    std::string device_id{};
    std::string address{};
    std::string version{};
    /// Every data point reported so far, by id, values as reported.
    tuya::Json dps = tuya::Json::object();
    /// The named ones among them, under the model's names (front::named_state).
    tuya::Json named = tuya::Json::object();
    /// Whether the link to the vacuum is up now.
    bool connected = false;
    /// When the latest frame from the vacuum came; nothing before the first.
    std::optional<std::chrono::system_clock::time_point> last_heard{};
};

/// One thing the vacuum's link told: a report of data points, or a change of the link.
struct VacuumEvent {
    enum class Kind { report, link };
    Kind kind = Kind::report;
    std::chrono::system_clock::time_point time{};
    /// A report: the data points it carried, by id.
    tuya::Json dps = tuya::Json::object();
    /// A link change: up or down, and why it went down ("closed by the device", ...).
    bool connected = false;
    std::string reason{};
    /// A report: those of its data points whose values were not known before it
    /// (take_report); empty for one that changed nothing, as a status refresh mostly is.
    tuya::Json changed = tuya::Json::object();
};

class VacuumBackend {
  public:
    virtual ~VacuumBackend() = default;

    virtual VacuumSnapshot state() const = 0;

    /// Runs one command of the vacuum's command table by its name ("play", "pause", "home",
    /// "find", "clean", "mode", "speed", "move"), with its argument ("Edge"; empty for a
    /// command without one). Completes once the vacuum has answered or the wait has ended;
    /// never throws for a bad command or value: that is Kind::invalid, and nothing is sent.
    virtual asio::awaitable<CommandOutcome> command(std::string name, std::string argument) = 0;

    /// Sends these data points as one set and waits for the answer as command() does.
    virtual asio::awaitable<CommandOutcome> set(tuya::Json dps) = 0;

    /// Calls `sink` for every report and every change of the link until the subscription is
    /// destroyed. `sink` must not unsubscribe.
    virtual Subscription watch(std::function<void(const VacuumEvent&)> sink) = 0;
};

}  // namespace dustel::daemon
