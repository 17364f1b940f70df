/*
 * Reads the system's clocks and lets a coroutine sleep until a deadline or a ring, both of which
 * end the same timer wait.
 */
#include "daemon/schedules/clock.hpp"

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace dustel::schedules {

std::chrono::system_clock::time_point SystemClock::wall_now() const {
    return std::chrono::system_clock::now();
}

std::chrono::steady_clock::time_point SystemClock::steady_now() const {
    return std::chrono::steady_clock::now();
}

void SystemClock::arm(asio::steady_timer& timer, std::chrono::steady_clock::time_point deadline) {
    timer.expires_at(deadline);
}

asio::awaitable<void> Alarm::wait_until(std::chrono::steady_clock::time_point deadline) {
    // Armed first: setting an asio timer's expiry cancels a wait already pending on it.
    clock_.arm(timer_, deadline);
    std::error_code ended;  // by the deadline or by ring(): the waiting task looks either way
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ended));
    clock_.disarm(timer_);
}

}  // namespace dustel::schedules
