#pragma once
// One vacuum as every front end sees it: its state, a set that waits for the vacuum's
// acknowledgement and says how it ended, the commands by name, and a stream of what the vacuum
// reports and of its link. The control socket, dustelctl's direct connection and the daemon's
// bridges are adapters over it; a behaviour fixed here is fixed for all of them.
//
// It owns no connection policy: it never connects on its own (when to do it is the program's
// business), and a set while there is no connection is refused. The link it reports as up is
// one the vacuum has answered on as itself (tuya::TuyaDevice::answered()), not a bare connection.
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "dustel/dustel.hpp"
#include "service/commands.hpp"
#include "service/device_hooks.hpp"
#include "service/outcome.hpp"
#include "service/service_options.hpp"
#include "service/vacuum_state.hpp"
#include "tuya/codec/json.hpp"
#include "tuya/codec/message.hpp"
#include "tuya/codec/version.hpp"

namespace dustel::service {

class VacuumService {
  public:
    explicit VacuumService(std::shared_ptr<Dustel> vacuum, ServiceOptions options = {});
    VacuumService(const VacuumService&) = delete;
    VacuumService& operator=(const VacuumService&) = delete;

    const std::shared_ptr<Dustel>& vacuum() const { return vacuum_; }
    const ServiceOptions& options() const { return options_; }

    VacuumState state() const;
    /// The link is up (VacuumState::connected).
    bool connected() const { return vacuum_->answered(); }
    std::optional<std::chrono::system_clock::time_point> last_heard() const {
        return vacuum_->last_heard();
    }

    /// Sends {dps} and waits for the acknowledgement; never reconnects. A send that fails is
    /// thrown.
    asio::awaitable<Outcome> async_set(tuya::Json dps);
    /// Sends a command of the table, checked when it was resolved (resolve_command).
    asio::awaitable<Outcome> async_command(ResolvedCommand command);
    /// Asks for the whole state and waits for the reply; when disconnected, connects first (a
    /// failed connect is thrown), and the connect's own status query is the question. `sent`
    /// runs once the question is on its way, before its reply can be read.
    asio::awaitable<Outcome> async_query(std::function<void()> sent = {});
    /// Connects unless connected; a failed connect is thrown.
    asio::awaitable<void> async_connect();
    /// Disconnects, and returns once what was queued has left (bounded by the device's flush).
    asio::awaitable<void> async_close();
    /// Ends every wait of a set or query at once, with the outcome `cancelled`.
    void cancel();

    /// Every report (with the time it came) and every change of the link, for as long as the
    /// handle is kept.
    tuya::Subscription watch(std::function<void(const WatchEvent&)> handler);
    /// The reports alone, for a front end that says nothing of the link's changes.
    tuya::Subscription watch_reports(std::function<void(const ReportEvent&)> handler);

  private:
    asio::awaitable<Outcome> async_request(DeviceHooks::Send send, tuya::Json dps, bool query,
                                           std::function<void()> sent = {});

    std::shared_ptr<Dustel> vacuum_;
    ServiceOptions options_;
    DeviceHooks hooks_;
};

}  // namespace dustel::service
