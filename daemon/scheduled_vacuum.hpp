#pragma once
// The schedules' view of the vacuum, over the seam the front ends share: a run is one more
// client of the one service, so its commands are resolved, sent and answered as a page's are.
#include <asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>

#include "daemon/backend/vacuum_backend.hpp"
#include "daemon/schedules/schedule_vacuum.hpp"

namespace dustel::daemon {

class ScheduledVacuum final : public schedules::ScheduleVacuum {
  public:
    /// `backend` outlives it.
    explicit ScheduledVacuum(VacuumBackend& backend) : backend_(backend) {}

    bool link_up() const override;
    std::optional<std::string> activity() const override;
    asio::awaitable<std::optional<std::string>> command(std::string name,
                                                        std::string argument) override;
    tuya::Subscription watch(std::function<void()> changed) override;

  private:
    VacuumBackend& backend_;
};

}  // namespace dustel::daemon
