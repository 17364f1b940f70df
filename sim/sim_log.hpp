#pragma once
// The simulator's log: one line per event, "dustel-sim: " first, on standard error or wherever
// its options send it; none at all when switched off.
#include <asio/any_io_executor.hpp>
#include <asio/co_spawn.hpp>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace dustel::sim {

class SimLog {
  public:
    SimLog(bool enabled, std::function<void(std::string_view line)> output)
        : enabled_(enabled), output_(std::move(output)) {}

    void operator()(std::string_view text) const;

  private:
    bool enabled_;
    std::function<void(std::string_view line)> output_;
};

/// Runs `task` on `executor` in the background; a failure of it is a log line, never more.
template <typename Task>
void spawn_logged(const asio::any_io_executor& executor, Task task, SimLog log) {
    asio::co_spawn(executor, std::move(task), [log = std::move(log)](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& failure) {
            log(std::string("task failed: ") + failure.what());
        } catch (...) {
            log("task failed");
        }
    });
}

}  // namespace dustel::sim
