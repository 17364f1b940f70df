#pragma once
// The schedules at work on the loop, and the operations the front ends change them with.
//
// Each schedule is planned for its next run. The planner wakes at the earliest, and at least
// every `clock_check`: a run belongs to its minute, so a step of the wall clock (NTP, a person)
// must be seen within it. On every wake every schedule is planned anew from the wall clock, and
// a minute that a schedule has run at is not planned again: no minute runs twice, also after a
// step backwards. A run whose minute a step forward has passed is recorded as skipped; runs
// missed while the daemon was not running are not made up.
//
// A clean starts only when the vacuum is docked or idle, a way home unless the vacuum is docked or
// returning already; while the link is down or the vacuum's state unknown a run waits, up to
// `retry_limit`, then fails. A clean sets the speed first, then
// cleans in the mode or automatically, and after its `minutes` pauses the vacuum and sends it
// home, as dustel's cycle does, unless it is docked or on its way there by then, or a later run
// has taken over.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/schedules/clock.hpp"
#include "daemon/schedules/run_record.hpp"
#include "daemon/schedules/schedule.hpp"
#include "daemon/schedules/schedule_store.hpp"
#include "daemon/schedules/schedule_vacuum.hpp"
#include "daemon/schedules/time_zone.hpp"
#include "tuya/client/subscription.hpp"
#include "tuya/codec/json.hpp"

namespace dustel::schedules {

struct SchedulerOptions {
    /// How long a run waits for the link and the vacuum's state before it fails.
    std::chrono::steady_clock::duration retry_limit = std::chrono::minutes(10);
    /// The longest sleep of the planner: a step of the wall clock is seen within a run's minute.
    std::chrono::steady_clock::duration clock_check = std::chrono::seconds(30);
};

/// What an operation on one schedule came to.
struct EditOutcome {
    enum class Kind {
        /// Stored: `schedule` is it as view() shows it, id and next_run filled in.
        stored,
        /// Refused, nothing stored: `error` names the member.
        invalid,
        /// No schedule has the id.
        not_found,
    };
    Kind kind = Kind::stored;
    tuya::Json schedule{};
    FieldError error{};
};

class Scheduler : public std::enable_shared_from_this<Scheduler> {
  public:
    /// Reads the file of `store` and plans at once; runs nothing before start(). `vacuum` and
    /// `clock` outlive it.
    Scheduler(asio::any_io_executor executor, ScheduleVacuum& vacuum, Clock& clock, TimeZone zone,
              ScheduleStore store, SchedulerOptions options = {});
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    /// Starts planning and running. Its tasks keep the scheduler alive until stop().
    void start();
    /// Ends every wait: no run starts after it, and none records an outcome. A clean waiting
    /// for its minutes is left to the vacuum.
    void stop();

    // The front ends' operations. Each change is on disk before it returns; one that cannot be
    // stored is thrown (std::system_error) and changes nothing.

    /// {"timezone", "paused", "schedules": [schedule_json with "next_run"], "history": [run_json,
    /// oldest first]}; without "history" when `with_history` is false. next_run is RFC 3339 in
    /// the zone, null when the schedule is disabled or all are paused.
    tuya::Json view(bool with_history = true) const;
    /// A new schedule from `schedule` (an id in it is passed over).
    EditOutcome add(const tuya::Json& schedule);
    /// Replaces the schedule `id` with `schedule`, keeping the id.
    EditOutcome replace(std::string_view id, const tuya::Json& schedule);
    EditOutcome set_enabled(std::string_view id, bool enabled);
    /// Whether there was one to remove.
    bool remove(std::string_view id);
    /// Holds all schedules back, or lets them run again.
    void set_paused(bool paused);
    bool paused() const { return book_.paused; }
    /// The zone the schedules' times are in, for a front end that tells a run's time as the
    /// view does.
    const TimeZone& zone() const { return zone_; }

    /// When the next clean is planned, for whoever shows it alone.
    std::optional<Instant> next_clean() const;

    /// Every run's outcome, once it is known and stored.
    tuya::Subscription watch_runs(std::function<void(const RunRecord&)> sink);
    /// Called after every change of view(false): an operation, or a run that moved a schedule's
    /// next run (a run, a step of the clock).
    tuya::Subscription watch_changes(std::function<void()> sink);

  private:
    struct Unit {};

    asio::awaitable<void> plan_loop();
    asio::awaitable<void> run(Schedule schedule, Instant minute);
    asio::awaitable<void> return_home(std::string id, std::uint64_t number, Alarm& alarm);
    asio::awaitable<bool> wait_for_vacuum(Alarm& alarm,
                                          std::chrono::steady_clock::time_point deadline);
    asio::awaitable<std::optional<std::string>> send(const Schedule& schedule);
    asio::awaitable<std::optional<std::string>> command(std::string name, std::string argument);

    /// Starts what is due, plans anew; the moment to wake next.
    std::chrono::steady_clock::time_point wake();
    std::optional<Instant> plan(const Schedule& schedule,
                                std::chrono::system_clock::time_point from) const;
    /// Plans every schedule from `now`; whether any plan changed.
    bool plan_all(std::chrono::system_clock::time_point now);
    /// Plans `schedule` alone, from now, after an operation on it.
    void plan_one(const Schedule& schedule);
    /// Why a run of `id` is no longer wanted, or nothing.
    std::optional<std::string> withdrawn(const std::string& id) const;
    void remember_run(const std::string& id, Instant minute);
    /// Logs, stores and tells the outcome of a run.
    void record(RunRecord run);
    /// Stores `book` and makes it the scheduler's, or throws and changes nothing.
    void commit(ScheduleBook book);
    EditOutcome stored(const Schedule& schedule) const;
    tuya::Json schedule_view(const Schedule& schedule) const;
    Schedule* find(std::string_view id);
    std::string new_id() const;

    asio::any_io_executor executor_;
    ScheduleVacuum& vacuum_;
    Clock& clock_;
    TimeZone zone_;
    ScheduleStore store_;
    SchedulerOptions options_;
    ScheduleBook book_;

    /// The next run of each enabled schedule, while not paused.
    std::map<std::string, Instant, std::less<>> plans_;
    /// The minutes each schedule has run at lately (from the history, and since): not again.
    std::map<std::string, std::deque<Instant>, std::less<>> ran_;
    /// The clocks at the last wake, to tell a step of the wall clock.
    std::optional<
        std::pair<std::chrono::system_clock::time_point, std::chrono::steady_clock::time_point>>
        last_wake_;
    /// Counts the runs that sent something: a timed clean returns home only if none came since.
    std::uint64_t runs_sent_ = 0;

    Alarm planner_alarm_;
    /// The alarms of the runs waiting now, rung by stop().
    std::vector<Alarm*> waiting_;
    bool started_ = false;
    bool stopped_ = false;
    tuya::Subscribers<RunRecord> runs_;
    tuya::Subscribers<Unit> changes_;
};

}  // namespace dustel::schedules
