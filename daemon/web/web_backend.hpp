#pragma once
// What the web page needs from the vacuum, and nothing of how it gets it: the daemon implements
// this over its vacuum service, the tests over a stand-in. Everything is called on the loop's
// one thread.
#include <asio/awaitable.hpp>
#include <functional>
#include <string>

#include "daemon/backend/command_outcome.hpp"
#include "daemon/backend/subscription.hpp"
#include "tuya/codec/json.hpp"

namespace dustel::web {

/// What became of one command from the page: the answer every front end of the daemon shares.
using daemon::CommandOutcome;
using daemon::outcome_name;

/// One event for the page's live stream: its name ("report", "link") and one JSON object.
struct WebEvent {
    std::string name;
    std::string json;
};

/// Ends a subscription when destroyed.
using WebSubscription = daemon::Subscription;

class WebBackend {
  public:
    virtual ~WebBackend() = default;

    /// The vacuum's state as one JSON object, as `dustelctl status --json` prints it, with
    /// "connected" and "last_heard".
    virtual std::string state_json() = 0;

    /// The battery levels kept for the last 24 hours, oldest first: a JSON array of
    /// {"time":"2026-12-16T08:11:43.123Z","level":87}, bounded in length.
    virtual std::string battery_json() = 0;

    /// Runs one command of the command table, given as the page's JSON object:
    /// {"command":"home"}, {"command":"mode","mode":"Edge"}, {"command":"move","direction":"left"}.
    /// Completes when the vacuum has answered or the wait has ended; never throws for a bad
    /// command (that is Kind::invalid).
    virtual asio::awaitable<CommandOutcome> command(tuya::Json command) = 0;

    /// Calls `sink` for every report ("report": the report as `dustelctl watch --json` prints
    /// it) and every change of the vacuum's link ("link": {"connected":false,"reason":"...",
    /// "time":"..."}), until the subscription is destroyed. `sink` must not unsubscribe.
    virtual WebSubscription subscribe(std::function<void(const WebEvent&)> sink) = 0;
};

}  // namespace dustel::web
