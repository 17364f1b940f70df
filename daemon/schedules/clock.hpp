#pragma once
// The clocks the schedules run on: the wall clock, which says when a run is due and which NTP or
// a person may step, and the steady clock, which measures waits. The daemon runs on the
// system's; the tests move both by hand, so that a run at its minute, ten minutes of a dead link
// or a clean of an hour take no time.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>

namespace dustel::schedules {

class Clock {
  public:
    virtual ~Clock() = default;
    virtual std::chrono::system_clock::time_point wall_now() const = 0;
    virtual std::chrono::steady_clock::time_point steady_now() const = 0;
    /// Sets `timer` to end its wait when this clock's steady time reaches `deadline`.
    virtual void arm(asio::steady_timer& timer, std::chrono::steady_clock::time_point deadline) = 0;
    /// `timer`'s wait has ended or it is going away: it is not to be ended any more.
    virtual void disarm(asio::steady_timer& timer) = 0;
};

/// The system's clocks.
class SystemClock final : public Clock {
  public:
    std::chrono::system_clock::time_point wall_now() const override;
    std::chrono::steady_clock::time_point steady_now() const override;
    void arm(asio::steady_timer& timer, std::chrono::steady_clock::time_point deadline) override;
    void disarm(asio::steady_timer&) override {}
};

/// A wait on a clock that an event can end early: the waiting task looks at what changed, then
/// waits again. A ring while nobody waits is lost, so a task looks before it waits, with no wait
/// point in between.
class Alarm {
  public:
    Alarm(asio::any_io_executor executor, Clock& clock) : clock_(clock), timer_(executor) {}
    ~Alarm() { clock_.disarm(timer_); }
    Alarm(const Alarm&) = delete;
    Alarm& operator=(const Alarm&) = delete;

    /// Returns once the clock's steady time reaches `deadline` (never for time_point::max()) or
    /// ring() is called.
    asio::awaitable<void> wait_until(std::chrono::steady_clock::time_point deadline);
    void ring() { timer_.cancel(); }

  private:
    Clock& clock_;
    asio::steady_timer timer_;
};

}  // namespace dustel::schedules
