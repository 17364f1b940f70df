#pragma once
// The simulated vacuum's data points and how they evolve, free of any I/O: the simulator feeds
// it the sets it receives and the passing of time, and reports what changed.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tuya/codec/json.hpp"

namespace dustel::sim {

/// How fast the simulated vacuum's state moves on by itself.
struct VacuumTiming {
    /// One percent of battery lost per interval while cleaning.
    std::chrono::milliseconds drain_interval{30'000};
    /// One percent of battery gained per interval while charging.
    std::chrono::milliseconds charge_interval{20'000};
    /// The trip home: "Recharge" turns into "Charging" after this long.
    std::chrono::milliseconds recharge_duration{15'000};
};

class VacuumState {
  public:
    using Clock = std::chrono::steady_clock;

    inline static const std::string POWER = "1";
    inline static const std::string PLAY_PAUSE = "2";
    inline static const std::string DIRECTION = "3";
    inline static const std::string WORK_MODE = "5";
    inline static const std::string WORK_STATUS = "15";
    inline static const std::string GO_HOME = "101";
    inline static const std::string CLEAN_SPEED = "102";
    inline static const std::string FIND_ROBOT = "103";
    inline static const std::string BATTERY_LEVEL = "104";
    inline static const std::string ERROR_CODE = "106";

    /// Docked and full: "Charging" at 100 percent, nothing else going on.
    VacuumState(VacuumTiming timing, Clock::time_point now);

    /// Every data point, in the order the vacuum reports them.
    const tuya::Json& dps() const { return dps_; }

    /// Applies a set as the vacuum does: every value is taken as given (values outside the
    /// enumerations too) and may start, stop or send the vacuum home. Returns what a report of
    /// the set carries: the ids that were set and the ids that changed as a consequence, with
    /// their new values, in the vacuum's order. A set that is not an object changes nothing.
    tuya::Json apply_set(const tuya::Json& set, Clock::time_point now);

    /// Changes the vacuum makes by itself up to `now` (battery, arrival at the dock), in the
    /// vacuum's order; an empty object when there are none.
    tuya::Json advance(Clock::time_point now);

    /// Sets data points as the vacuum itself would, with no consequences beyond the battery
    /// resuming its course; for reports pushed on demand.
    void assign(const tuya::Json& values, Clock::time_point now);

    /// When advance() next has something to do; Clock::time_point::max() when never.
    Clock::time_point next_change() const;

  private:
    void start_cleaning();
    void stand_by();
    void head_home(Clock::time_point now);
    /// Schedules the next battery step from `from` when the status calls for one and none is due.
    void resume_battery(Clock::time_point from);
    void update(const std::string& id, tuya::Json value);
    void mark_changed(const std::string& id);
    bool status_is(std::string_view status) const;
    std::optional<std::int64_t> battery() const;
    tuya::Json changes_in_order() const;

    VacuumTiming timing_;
    tuya::Json dps_;
    std::vector<std::string> changed_;
    Clock::time_point next_battery_step_ = Clock::time_point::max();
    Clock::time_point arrival_ = Clock::time_point::max();
};

}  // namespace dustel::sim
