#pragma once
// The battery levels of the last 24 hours, for the page's chart: kept in memory, bounded in
// length whatever the vacuum reports, and served as one JSON array.
#include <chrono>
#include <cstddef>
#include <deque>
#include <string>

namespace dustel::web {

class BatteryHistory {
  public:
    using Clock = std::chrono::system_clock;

    /// Levels older than `span` are forgotten; two levels closer than `spacing` keep only the
    /// later one, so that at most span / spacing + 1 are kept.
    explicit BatteryHistory(std::chrono::seconds span = std::chrono::hours(24),
                            std::chrono::seconds spacing = std::chrono::minutes(1));

    void record(Clock::time_point time, long long level);
    /// [{"time":"2026-12-16T08:11:43.123Z","level":87}, ...], oldest first, none older than
    /// the span before `now`.
    std::string json(Clock::time_point now) const;
    std::size_t size() const { return levels_.size(); }

  private:
    struct Level {
        Clock::time_point time;
        long long level;
    };
    void forget_before(Clock::time_point time);

    std::chrono::seconds span_;
    std::chrono::seconds spacing_;
    std::deque<Level> levels_;
};

}  // namespace dustel::web
