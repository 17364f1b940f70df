#pragma once
// The web page's view of the daemon's vacuum: its state and reports in the forms dustelctl
// prints, its commands in the form the page posts, and the battery levels of the last day,
// which are kept from the daemon's start whether or not a page is open.
#include <functional>
#include <map>

#include "daemon/backend/vacuum_backend.hpp"
#include "daemon/web/battery_history.hpp"
#include "daemon/web/web_backend.hpp"

namespace dustel::web {

class WebVacuum final : public WebBackend {
  public:
    /// `vacuum` must outlive this and every command it has started.
    explicit WebVacuum(daemon::VacuumBackend& vacuum, BatteryHistory history = BatteryHistory());
    WebVacuum(const WebVacuum&) = delete;
    WebVacuum& operator=(const WebVacuum&) = delete;

    std::string state_json() override;
    std::string battery_json() override;
    asio::awaitable<CommandOutcome> command(tuya::Json command) override;
    WebSubscription subscribe(std::function<void(const WebEvent&)> sink) override;

    const BatteryHistory& history() const { return history_; }

  private:
    void told(const daemon::VacuumEvent& event);
    void record_battery(std::chrono::system_clock::time_point time, const tuya::Json& dps);

    daemon::VacuumBackend& vacuum_;
    BatteryHistory history_;
    std::map<unsigned, std::function<void(const WebEvent&)>> sinks_;
    unsigned next_sink_ = 0;
    daemon::Subscription watching_;
};

}  // namespace dustel::web
