#pragma once
// The one seam between the daemon's front ends (the MQTT bridge, the web page) and the vacuum:
// the service's own state, outcomes and events pass through it as they are. The daemon joins it
// to its vacuum service (ServiceBackend), the tests to a scripted stand-in. Everything is
// called on the loop's one thread.
#include <asio/awaitable.hpp>
#include <functional>

#include "service/commands.hpp"
#include "service/outcome.hpp"
#include "service/vacuum_state.hpp"
#include "tuya/client/subscription.hpp"

namespace dustel::daemon {

class VacuumBackend {
  public:
    virtual ~VacuumBackend() = default;

    virtual service::VacuumState state() const = 0;

    /// Runs one command, resolved against the table where it came in. Completes once the
    /// vacuum has answered or the wait has ended; never throws: a send that failed is
    /// not_connected, and nothing was sent.
    virtual asio::awaitable<service::Outcome> command(service::ResolvedCommand command) = 0;

    /// Calls `sink` for every report and every change of the link until the subscription is
    /// destroyed. `sink` must not unsubscribe.
    virtual tuya::Subscription watch(std::function<void(const service::WatchEvent&)> sink) = 0;
};

}  // namespace dustel::daemon
