#pragma once
// The vacuum reached directly: one connection of this run's own, through the vacuum service.
#include <memory>

#include "ctl/session.hpp"
#include "ctl/vacuum.hpp"
#include "service/vacuum_service.hpp"

namespace dustel::ctl {

class DirectVacuum final : public Vacuum {
  public:
    DirectVacuum(std::shared_ptr<Dustel> vacuum, Target target, Output output, Timing timing);

    std::string route() const override { return "via a direct connection"; }
    asio::awaitable<StateAnswer> async_state() override;
    asio::awaitable<CommandAnswer> async_command(const service::VacuumCommand& command,
                                                 const std::string& argument) override;
    asio::awaitable<int> async_watch(const WatchPrinter& print, WatchStop& stop) override;
    void stop() override;

  private:
    /// Why the connection ended without a reply: the vacuum closed it, as a vacuum does to a
    /// second client while another one is connected.
    std::string closed_without_reply() const;
    /// The first status reply's failure, in words; empty once it came with data points.
    std::string query_failure(const service::Outcome& outcome) const;

    service::VacuumService service_;
    Target target_;
    Output output_;
    Timing timing_;
};

}  // namespace dustel::ctl
