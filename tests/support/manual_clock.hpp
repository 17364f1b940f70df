#pragma once
// The schedules' clocks, moved by the test: a minute, ten minutes of a dead link or a week pass
// at once. advance() wakes every timer whose deadline falls within the span, in the order of
// their deadlines, with both clocks at that deadline, and lets the loop run what that wakes
// (on this thread, without waiting) before it goes on. step_wall() moves the wall clock alone,
// as NTP or a person does.
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <map>
#include <stdexcept>

#include "daemon/schedules/clock.hpp"

namespace dustel::test {

class ManualClock final : public schedules::Clock {
  public:
    ManualClock(asio::io_context& io, std::chrono::system_clock::time_point wall)
        : io_(io), wall_(wall) {}

    std::chrono::system_clock::time_point wall_now() const override { return wall_; }
    std::chrono::steady_clock::time_point steady_now() const override { return steady_; }

    void arm(asio::steady_timer& timer, std::chrono::steady_clock::time_point deadline) override {
        if (deadline <= steady_) {
            // Due already: the real timer ends its wait at once.
            deadlines_.erase(&timer);
            timer.expires_after(std::chrono::steady_clock::duration::zero());
            return;
        }
        timer.expires_at(std::chrono::steady_clock::time_point::max());
        deadlines_[&timer] = deadline;
    }
    void disarm(asio::steady_timer& timer) override { deadlines_.erase(&timer); }

    /// Runs what is ready on the loop until nothing is. A task that keeps waking itself at one
    /// moment would never let that happen: it fails the test instead of hanging it.
    void settle() {
        io_.restart();
        for (std::size_t ran = 0; io_.poll_one() > 0; ++ran) {
            if (ran > 1'000) throw std::runtime_error("the loop does not settle");
            io_.restart();
        }
    }

    void advance(std::chrono::steady_clock::duration span) {
        settle();
        const auto end = steady_ + span;
        for (;;) {
            auto next = deadlines_.end();
            for (auto it = deadlines_.begin(); it != deadlines_.end(); ++it)
                if (it->second <= end && (next == deadlines_.end() || it->second < next->second))
                    next = it;
            if (next == deadlines_.end()) break;
            move_to(next->second);
            asio::steady_timer& timer = *next->first;
            deadlines_.erase(next);
            timer.cancel();
            settle();
        }
        move_to(end);
        settle();
    }

    void step_wall(std::chrono::system_clock::duration step) { wall_ += step; }

    /// How many timers wait on a deadline.
    std::size_t armed() const { return deadlines_.size(); }

  private:
    void move_to(std::chrono::steady_clock::time_point at) {
        wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(at - steady_);
        steady_ = at;
    }

    asio::io_context& io_;
    std::chrono::system_clock::time_point wall_;
    // An arbitrary start: only differences count.
    std::chrono::steady_clock::time_point steady_{std::chrono::hours(1000)};
    std::map<asio::steady_timer*, std::chrono::steady_clock::time_point> deadlines_;
};

}  // namespace dustel::test
