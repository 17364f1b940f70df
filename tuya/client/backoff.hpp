#pragma once
// How long to wait before the next attempt at a link: exponential backoff with jitter, up to a
// cap, starting over after a link that stayed up for a healthy spell. Every client of a link
// (the device's link keeper, the MQTT client) takes its delays from here. The policy keeps no
// clock and starts no timer: the caller passes the instants, so tests drive it as a plain value.
#include <chrono>
#include <functional>
#include <optional>
#include <random>

namespace tuya {

struct BackoffOptions {
    /// The first delay, and the one after a healthy spell.
    std::chrono::milliseconds initial{1'000};
    /// No delay is longer.
    std::chrono::milliseconds cap{60'000};
    /// A link that stayed up at least this long was healthy: the delays start over after it.
    std::chrono::milliseconds healthy{60'000};
    /// Each delay is shortened by up to this fraction at random, so that the clients that lost
    /// one server together do not all come back in the same instant. 0 turns it off.
    double jitter = 0.2;
};

class Backoff {
  public:
    using Clock = std::chrono::steady_clock;
    /// A number in [0, 1) for each delay; the default draws it from a generator of its own.
    using Random = std::function<double()>;

    /// std::invalid_argument when `initial` is not positive, `cap` is below `initial`,
    /// `healthy` is negative or `jitter` is outside [0, 1].
    explicit Backoff(BackoffOptions options = {}, Random random = {});

    /// The delay before the next attempt. Each call doubles the delay of the next, up to the
    /// cap; the jitter shortens only the delay it returns, never the doubling.
    std::chrono::milliseconds next_delay();
    /// The link came up at `now`.
    void link_up(Clock::time_point now);
    /// The link went down at `now`; when it had been up for a healthy spell, the delays start
    /// over.
    void link_down(Clock::time_point now);
    /// Starts the delays over.
    void reset();

    /// Delays handed out since the delays last started over.
    unsigned attempts() const { return attempts_; }
    const BackoffOptions& options() const { return options_; }

  private:
    double draw();

    BackoffOptions options_;
    Random random_;
    std::minstd_rand engine_;
    std::chrono::milliseconds next_;
    unsigned attempts_ = 0;
    std::optional<Clock::time_point> up_since_;
};

}  // namespace tuya
