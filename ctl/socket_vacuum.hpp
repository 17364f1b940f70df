#pragma once
// The vacuum reached through the running dustel, which holds the vacuum's one connection and
// serves others on its control socket.
#include <memory>

#include "ctl/control_link.hpp"
#include "ctl/run_context.hpp"
#include "ctl/vacuum.hpp"

namespace dustel::ctl {

class SocketVacuum final : public Vacuum {
  public:
    SocketVacuum(std::shared_ptr<ControlLink> control, program::Target target, Output output,
                 Timing timing);

    std::string route() const override { return "via dustel's control socket"; }
    asio::awaitable<StateAnswer> async_state() override;
    asio::awaitable<CommandAnswer> async_command(const service::ResolvedCommand& command) override;
    asio::awaitable<int> async_watch(const WatchPrinter& print, WatchStop& stop) override;
    void stop() override;

  private:
    /// Prints the lines dustel sends after the watch request until the socket ends.
    asio::awaitable<void> print_dustels_lines(const WatchPrinter& print);

    std::shared_ptr<ControlLink> control_;
    program::Target target_;
    Output output_;
    Timing timing_;
};

}  // namespace dustel::ctl
