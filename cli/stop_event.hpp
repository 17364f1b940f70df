#pragma once
// The process-wide stop flag: clear at start, set by SIGINT or SIGTERM, never cleared. Waits
// can be cut short by it, so a stop is served at once.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>

namespace dustel::cli {

class StopEvent {
  public:
    bool is_set() const { return set_; }
    void set();

    /// Waits `duration`, or less when the flag is or gets set; true when the whole time passed.
    asio::awaitable<bool> wait_for(std::chrono::milliseconds duration);

  private:
    bool set_ = false;
    std::shared_ptr<asio::steady_timer> waiting_;  // the wait in progress, cancelled by set()
};

}  // namespace dustel::cli
