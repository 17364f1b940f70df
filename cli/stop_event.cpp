/*
 * A stop cancels the timer of the current wait, so its coroutine resumes early and gets false.
 */
#include "cli/stop_event.hpp"

#include <asio/this_coro.hpp>

#include "tuya/client/use_tuple.hpp"

namespace dustel::cli {

void StopEvent::set() {
    set_ = true;
    if (waiting_) waiting_->cancel();
}

asio::awaitable<bool> StopEvent::wait_for(std::chrono::milliseconds duration) {
    if (set_) co_return false;
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, duration);
    waiting_ = timer;
    const auto [ec] = co_await timer->async_wait(tuya::use_tuple);
    // A later wait may have put its own timer here; that one stays.
    if (waiting_ == timer) waiting_.reset();
    co_return !ec && !set_;
}

}  // namespace dustel::cli
