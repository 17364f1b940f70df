#pragma once
// The vacuum reached directly: one connection of this run's own, through the vacuum service.
// watch leaves that link to the library's link keeper, as dusteld does.
#include <memory>

#include "ctl/run_context.hpp"
#include "ctl/vacuum.hpp"
#include "service/vacuum_service.hpp"
#include "tuya/client/link_keeper.hpp"

namespace dustel::ctl {

class DirectVacuum final : public Vacuum {
  public:
    /// `found_by_announcement`: the address came from the vacuum's announcement (`auto`), and
    /// watch follows the vacuum to a new one it announces.
    DirectVacuum(std::shared_ptr<Dustel> vacuum, program::Target target, Output output,
                 Timing timing, bool found_by_announcement = false);

    std::string route() const override { return "via a direct connection"; }
    asio::awaitable<StateAnswer> async_state() override;
    asio::awaitable<CommandAnswer> async_command(const service::ResolvedCommand& command) override;
    asio::awaitable<int> async_watch(const WatchPrinter& print, WatchStop& stop) override;
    void stop() override;

  private:
    /// Why the connection ended without a reply: the vacuum closed it, as a vacuum does to a
    /// second client while another one is connected.
    std::string closed_without_reply() const;
    /// The first status reply's failure, in words; empty once it came with data points.
    std::string query_failure(const service::Outcome& outcome) const;
    /// watch's line on standard error for what the keeper did.
    void tell(const tuya::KeeperEvent& event, bool& lost);

    service::VacuumService service_;
    program::Target target_;
    Output output_;
    Timing timing_;
    bool found_by_announcement_;
    /// watch's, while it runs.
    std::unique_ptr<tuya::LinkKeeper> keeper_;
};

}  // namespace dustel::ctl
