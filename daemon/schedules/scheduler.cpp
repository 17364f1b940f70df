/*
 * Runs the stored schedules against the vacuum: a planning coroutine starts one coroutine per due
 * run, and the front ends' operations edit the book in between. wake() finds due minutes in
 * plans_, remembers them in ran_, starts their runs and plans anew. A run waits for the vacuum,
 * checks that it is still wanted, sends its commands and, unless stopped, records an outcome; a
 * timed clean then waits on and ends in return_home(). Operations change a copy of the book, store
 * it through commit(), and only then touch plans_ and ring the planner. Nothing here locks, so all
 * of it belongs on one thread, and shared state may differ after a co_await.
 */
#include "daemon/schedules/scheduler.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <random>

#include "daemon/schedules/planner.hpp"
#include "daemon/schedules/schedules_log.hpp"

namespace dustel::schedules {
namespace {

using namespace std::chrono;
using tuya::Json;

// Why a run does not start with the vacuum doing `activity`, or nothing. A clean starts only
// from the dock or idle, never over a clean a person started; a way home is wanted most while
// the vacuum is out (cleaning, paused), and only where it is home or on its way already would
// it change nothing.
std::optional<std::string> refusal(Action action, const std::string& activity) {
    // Tested before the action, so an error holds back a way home as well as a clean.
    if (activity == "error") return "the vacuum reports an error";
    if (action == Action::clean) {
        if (activity == "docked" || activity == "idle") return std::nullopt;
        return "the vacuum is " + activity;
    }
    if (activity == "docked" || activity == "returning")
        return "the vacuum is " + activity + " already";
    return std::nullopt;
}
using Outcome = RunRecord::Outcome;

/// How many of its latest minutes each schedule remembers: a week of a daily one, so that a step
/// of the clock back by as much cannot run any of them again.
constexpr std::size_t REMEMBERED_RUNS = 8;
/// A difference between the wall clock and the steady clock this large since the last wake is a
/// step; NTP's slewing stays far below it within a planner's sleep.
constexpr system_clock::duration STEP = seconds(2);

// The completion handler of the spawned coroutines: `failure` is null when one ended normally.
// Rethrowing is the only way to reach the exception's text.
void report_failure(std::exception_ptr failure) {
    if (!failure) return;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        schedules_log.error("A schedule's task failed: {}", e.what());
    }
}

std::string span_text(steady_clock::duration span) {
    const auto whole = duration_cast<minutes>(span);
    // Minutes are used only when nothing is left over: 600 s gives "10 minutes" and 60 s "1
    // minute", while 90 s is told in seconds.
    if (whole >= minutes(1) && whole == span)
        return fmt::format("{} minute{}", whole.count(), whole == minutes(1) ? "" : "s");
    return fmt::format("{} s", duration<double>(span).count());
}

// Lists the alarm of a waiting run for as long as the run waits, so that stop() can ring it.
class Waiting {
  public:
    Waiting(std::vector<Alarm*>& list, Alarm& alarm) : list_(list), alarm_(alarm) {
        list_.push_back(&alarm_);
    }
    // Runs on every way out of the coroutine, exceptions included, so the list never keeps a
    // pointer to an alarm that is gone. A copy would take the entry off too early, hence no
    // copying.
    ~Waiting() { std::erase(list_, &alarm_); }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

  private:
    std::vector<Alarm*>& list_;
    Alarm& alarm_;
};

}  // namespace

Scheduler::Scheduler(asio::any_io_executor executor, ScheduleVacuum& vacuum, Clock& clock,
                     TimeZone zone, ScheduleStore store, SchedulerOptions options)
    : executor_(std::move(executor)),
      vacuum_(vacuum),
      clock_(clock),
      zone_(std::move(zone)),
      store_(std::move(store)),
      options_(options),
      planner_alarm_(executor_, clock_) {
    book_ = store_.load(clock_.wall_now());
    // Must come before plan_all(): a daemon restarted within a minute that its history already
    // holds would otherwise plan that minute again. The history is oldest first, so the trimming
    // in remember_run() keeps the latest.
    for (const RunRecord& run : book_.history) remember_run(run.schedule, run.time);
    plan_all(clock_.wall_now());
}

void Scheduler::start() {
    if (started_) return;
    started_ = true;
    // The closure holds the shared pointer while the coroutine runs, since plan_loop() itself has
    // only `this`. shared_from_this() needs a shared_ptr owner, so this cannot be done in the
    // constructor.
    asio::co_spawn(
        executor_, [self = shared_from_this()] { return self->plan_loop(); }, report_failure);
}

void Scheduler::stop() {
    // Set before any alarm rings, so that whatever wakes finds it and ends.
    stopped_ = true;
    planner_alarm_.ring();
    // Iterates over a copy because a run that ends takes its alarm off waiting_, which would
    // invalidate the iteration.
    for (Alarm* alarm : std::vector<Alarm*>(waiting_)) alarm->ring();
}

// ---- planning ----

asio::awaitable<void> Scheduler::plan_loop() {
    while (!stopped_) {
        const auto deadline = wake();
        // An operation rings this alarm, so the loop turns early and wake() works out a new
        // deadline from the changed plans.
        co_await planner_alarm_.wait_until(deadline);
    }
}

steady_clock::time_point Scheduler::wake() {
    const auto wall = clock_.wall_now();
    const auto steady = clock_.steady_now();
    if (last_wake_) {
        // Both clocks should advance alike. If the wall clock gained 3630 s while the steady clock
        // gained 30 s, the step is +3600 s. It is only logged: the planning below starts from the
        // wall clock on every wake anyway.
        const auto step = (wall - last_wake_->first) - (steady - last_wake_->second);
        if (step >= STEP || step <= -STEP)
            schedules_log.info(
                "The wall clock stepped by {:+.0f} s; every schedule is planned anew",
                duration<double>(step).count());
    }
    last_wake_ = {wall, steady};

    // Collected first: an outcome's subscribers may change the schedules.
    std::vector<std::pair<Schedule, Instant>> due;
    for (const Schedule& schedule : book_.schedules) {
        const auto plan = plans_.find(schedule.id);
        if (plan != plans_.end() && plan->second <= wall) due.emplace_back(schedule, plan->second);
    }
    for (auto& [schedule, minute] : due) {
        // Remembered for a skipped minute too, and before plan_all() below, which would otherwise
        // be free to plan the same minute again.
        remember_run(schedule.id, minute);
        // A run planned for 08:00:00 still starts at 08:00:59 and is skipped from 08:01:00 on.
        if (wall < minute + minutes(1))
            asio::co_spawn(
                executor_,
                [self = shared_from_this(), schedule, minute] {
                    // The closure owns copies of the schedule and the minute, because `due` is
                    // gone before the run ends and the book may change meanwhile.
                    return self->run(schedule, minute);
                },
                report_failure);
        else
            record({minute, schedule.id, Outcome::skipped,
                    "its minute had passed: the wall clock stepped forward"});
    }
    if (plan_all(wall)) changes_.notify({});

    // With nothing planned the planner sleeps until an operation or stop() rings it.
    if (plans_.empty()) return steady_clock::time_point::max();
    // With the default of 30 s, a run 10 s away gives a wake in 10 s, and one eight hours away
    // gives a wake in 30 s.
    auto next = steady + options_.clock_check;
    for (const auto& [id, minute] : plans_)
        next = std::min(next, steady + duration_cast<steady_clock::duration>(minute - wall));
    return next;
}

std::optional<Instant> Scheduler::plan(const Schedule& schedule,
                                       system_clock::time_point from) const {
    auto next = next_run(zone_, from, schedule);
    // If a daily 08:00 has run and the clock is set back to 07:50, next_run() offers 08:00 again.
    // It is found here, and the search goes on from 08:00:01 to the next day.
    const auto ran = ran_.find(schedule.id);
    if (ran == ran_.end()) return next;
    // Ends: each turn passes one remembered minute.
    while (next && std::find(ran->second.begin(), ran->second.end(), *next) != ran->second.end())
        next = next_run(zone_, *next + seconds(1), schedule);
    return next;
}

// Builds the whole map afresh, so removed and disabled schedules drop out and a pause leaves it
// empty. The comparison lets callers announce only a real change.
bool Scheduler::plan_all(system_clock::time_point now) {
    std::map<std::string, Instant, std::less<>> plans;
    if (!book_.paused)
        for (const Schedule& schedule : book_.schedules)
            if (const auto next = plan(schedule, now)) plans.emplace(schedule.id, *next);
    if (plans == plans_) return false;
    plans_ = std::move(plans);
    return true;
}

void Scheduler::plan_one(const Schedule& schedule) {
    // Erased first, so that a schedule without a next run, or any schedule during a pause, is left
    // with no entry. Subscribers are not told here; the calling operation does that.
    plans_.erase(schedule.id);
    if (!book_.paused)
        if (const auto next = plan(schedule, clock_.wall_now())) plans_[schedule.id] = *next;
    planner_alarm_.ring();
}

void Scheduler::remember_run(const std::string& id, Instant minute) {
    // This local hides std::chrono::minutes for the rest of the function.
    auto& minutes = ran_[id];
    // A minute entered twice would push an older one out of the short list for nothing.
    if (std::find(minutes.begin(), minutes.end(), minute) != minutes.end()) return;
    minutes.push_back(minute);
    while (minutes.size() > REMEMBERED_RUNS) minutes.pop_front();
}

// ---- runs ----

asio::awaitable<void> Scheduler::run(Schedule schedule, Instant minute) {
    // Declared before `waiting`, so it is destroyed after it and the list never points at a dead
    // alarm.
    Alarm alarm(executor_, clock_);
    Waiting waiting(waiting_, alarm);
    // One deadline for the whole run: a retry after a lost link does not start the limit again.
    const auto give_up = clock_.steady_now() + options_.retry_limit;
    const auto outcome = [&](Outcome kind, std::string reason = {}) {
        record({minute, schedule.id, kind, std::move(reason)});
    };
    for (;;) {
        const bool ready = co_await wait_for_vacuum(alarm, give_up);
        if (stopped_) co_return;
        // The run holds a copy from the moment it fell due, so the book is asked again after each
        // wait. A schedule replaced meanwhile still runs in its old form.
        if (auto why = withdrawn(schedule.id)) co_return outcome(Outcome::skipped, *why);
        if (!ready)
            co_return outcome(Outcome::failed,
                              fmt::format("{} for {}",
                                          vacuum_.link_up() ? "the vacuum's state was not known"
                                                            : "the link to the vacuum was down",
                                          span_text(options_.retry_limit)));
        // The activity is read without a test because `ready` means that wait_for_vacuum() has
        // just seen one.
        if (auto why = refusal(schedule.action, *vacuum_.activity()))
            co_return outcome(Outcome::skipped, std::move(*why));
        // A retry sends everything from the start, the speed included, even if the vacuum had
        // acknowledged part of it.
        const auto failure = co_await send(schedule);
        if (stopped_) co_return;
        if (!failure) break;
        // The link went down on the way: the run waits for it again, within its limit.
        if (!vacuum_.link_up() && clock_.steady_now() < give_up) continue;
        // Reached when the link is still up, as when the vacuum did not answer, or when the limit
        // is over: neither is tried again.
        co_return outcome(Outcome::failed, *failure);
    }
    // Ways home are counted too. If this clean is number 4 and a later run sends its commands,
    // runs_sent_ becomes 5 and return_home() leaves the vacuum to that run.
    const std::uint64_t number = ++runs_sent_;
    outcome(Outcome::started);
    if (schedule.action != Action::clean || !schedule.minutes) co_return;

    // Measured on the steady clock, so a step of the wall clock neither shortens nor lengthens the
    // clean.
    const auto end = clock_.steady_now() + minutes(*schedule.minutes);
    while (!stopped_ && clock_.steady_now() < end) co_await alarm.wait_until(end);
    if (stopped_) co_return;
    // withdrawn() is not asked here: a clean already started is brought to its end even if its
    // schedule was disabled, removed or paused meanwhile.
    co_await return_home(schedule.id, number, alarm);
}

asio::awaitable<void> Scheduler::return_home(std::string id, std::uint64_t number, Alarm& alarm) {
    const auto taken_over = [&] {
        if (number == runs_sent_) return false;
        schedules_log.info("Schedule {}: a later run has taken over; the vacuum is not sent home",
                           id);
        return true;
    };
    if (taken_over()) co_return;
    // The limit counts anew from the end of the clean, apart from the one the run had for
    // starting.
    if (!co_await wait_for_vacuum(alarm, clock_.steady_now() + options_.retry_limit)) {
        if (!stopped_)
            schedules_log.warning(
                "Schedule {}: the vacuum cannot be paused and sent home at the end of its clean: "
                "the link is down",
                id);
        co_return;
    }
    // Asked a second time because another run may have sent its commands during the wait above.
    if (taken_over()) co_return;
    const std::string activity = *vacuum_.activity();
    if (activity == "docked" || activity == "returning") {
        schedules_log.info("Schedule {}: the clean has ended; the vacuum is {} already", id,
                           activity);
        co_return;
    }
    bool sent = true;
    for (const char* name : {"pause", "home"}) {
        // A failed pause does not keep "home" from being tried; it only suppresses the closing
        // success line.
        if (const auto failure = co_await command(name, "")) {
            schedules_log.warning("Schedule {}: at the end of its clean, {}", id, *failure);
            sent = false;
        }
    }
    if (sent)
        schedules_log.info("Schedule {}: the clean has ended; the vacuum is paused and sent home",
                           id);
}

asio::awaitable<bool> Scheduler::wait_for_vacuum(Alarm& alarm, steady_clock::time_point deadline) {
    // Subscribed before the first check, so a change after it rings the alarm. The handle ends
    // with this coroutine, before the caller's alarm does.
    const auto watch = vacuum_.watch([&alarm] { alarm.ring(); });
    while (!stopped_) {
        // Tested before the deadline, so a vacuum that is ready counts even when the time is
        // already up.
        if (vacuum_.link_up() && vacuum_.activity()) co_return true;
        if (clock_.steady_now() >= deadline) co_return false;
        co_await alarm.wait_until(deadline);
    }
    co_return false;
}

// Speed first, as dustel's cycle sets it, then the mode or the automatic clean.
asio::awaitable<std::optional<std::string>> Scheduler::send(const Schedule& schedule) {
    if (schedule.action == Action::home) co_return co_await command("home", "");
    // A speed that fails ends the sequence, so no clean is started at the wrong speed.
    if (schedule.speed)
        if (auto failure = co_await command("speed", *schedule.speed)) co_return failure;
    if (schedule.mode) co_return co_await command("mode", *schedule.mode);
    co_return co_await command("clean", "");
}

asio::awaitable<std::optional<std::string>> Scheduler::command(std::string name,
                                                               std::string argument) {
    // Built before `name` and `argument` are moved away. It leads the reason, as in "home: no
    // answer from the vacuum".
    const std::string what = argument.empty() ? name : name + " " + argument;
    std::optional<std::string> failure;
    try {
        failure = co_await vacuum_.command(std::move(name), std::move(argument));
    } catch (const std::exception& e) {
        // An exception becomes an ordinary reason, so the run records a failure instead of ending
        // without an outcome.
        failure = e.what();
    }
    if (failure) co_return what + ": " + *failure;
    co_return std::nullopt;
}

std::optional<std::string> Scheduler::withdrawn(const std::string& id) const {
    if (book_.paused) return "the schedules are paused";
    const auto found = std::find_if(book_.schedules.begin(), book_.schedules.end(),
                                    [&](const Schedule& s) { return s.id == id; });
    if (found == book_.schedules.end()) return "the schedule was removed";
    if (!found->enabled) return "the schedule was disabled";
    return std::nullopt;
}

void Scheduler::record(RunRecord run) {
    const std::string when = zone_.rfc3339(run.time);
    if (run.outcome == Outcome::started)
        schedules_log.info("Schedule {}, {}: started", run.schedule, when);
    else
        schedules_log.warning("Schedule {}, {}: {}: {}", run.schedule, when,
                              outcome_name(run.outcome), run.reason);
    // Unlike commit(), this changes the book before saving. If the save fails, the run stays in
    // memory, reaches the subscribers and is written with the next save that succeeds.
    book_.record(run);
    try {
        store_.save(book_);
    } catch (const std::exception& e) {
        schedules_log.error("The run is not stored: {}", e.what());
    }
    runs_.notify(run);
}

// ---- operations ----

void Scheduler::commit(ScheduleBook book) {
    // Saved before it is adopted. Callers touch plans_ only after this returns, so an exception
    // leaves book and plans agreeing.
    store_.save(book);
    book_ = std::move(book);
}

// The pointer leads into book_.schedules and holds only until commit() replaces the book;
// set_enabled() copies the schedule for that reason.
Schedule* Scheduler::find(std::string_view id) {
    const auto found = std::find_if(book_.schedules.begin(), book_.schedules.end(),
                                    [&](const Schedule& s) { return s.id == id; });
    return found == book_.schedules.end() ? nullptr : &*found;
}

std::string Scheduler::new_id() const {
    // Short enough to type, random enough that ids of different daemons or of a schedule
    // removed and another added do not meet; unique among this daemon's.
    std::random_device random;
    for (;;) {
        // Padded to eight hexadecimal digits: 255 becomes "000000ff".
        std::string id = fmt::format("{:08x}", static_cast<std::uint32_t>(random()));
        if (std::none_of(book_.schedules.begin(), book_.schedules.end(),
                         [&](const Schedule& s) { return s.id == id; }))
            return id;
    }
}

Json Scheduler::schedule_view(const Schedule& schedule) const {
    Json json = schedule_json(schedule);
    const auto plan = plans_.find(schedule.id);
    json["next_run"] = plan == plans_.end() ? Json(nullptr) : Json(zone_.rfc3339(plan->second));
    return json;
}

EditOutcome Scheduler::stored(const Schedule& schedule) const {
    return {EditOutcome::Kind::stored, schedule_view(schedule), {}};
}

Json Scheduler::view(bool with_history) const {
    Json schedules = Json::array();
    for (const Schedule& schedule : book_.schedules) schedules.push_back(schedule_view(schedule));
    Json view{{"timezone", zone_.name()}, {"paused", book_.paused}, {"schedules", schedules}};
    if (with_history) {
        Json history = Json::array();
        for (const RunRecord& run : book_.history) history.push_back(run_json(run, zone_));
        view["history"] = std::move(history);
    }
    return view;
}

EditOutcome Scheduler::add(const Json& json) {
    auto parsed = parse_schedule(json);
    if (const auto* error = std::get_if<FieldError>(&parsed))
        return {EditOutcome::Kind::invalid, {}, *error};
    Schedule schedule = std::get<Schedule>(std::move(parsed));
    schedule.id = new_id();
    ScheduleBook book = book_;
    book.schedules.push_back(schedule);
    commit(std::move(book));
    schedules_log.info("Schedule {} added: {}", schedule.id, schedule_json(schedule).dump());
    // Planned before the subscribers are told and the answer is built, since both read next_run
    // from plans_.
    plan_one(schedule);
    changes_.notify({});
    return stored(schedule);
}

EditOutcome Scheduler::replace(std::string_view id, const Json& json) {
    // Checked before parsing, so an unknown id is reported as such even when the JSON is invalid
    // too.
    if (!find(id)) return {EditOutcome::Kind::not_found, {}, {}};
    auto parsed = parse_schedule(json);
    if (const auto* error = std::get_if<FieldError>(&parsed))
        return {EditOutcome::Kind::invalid, {}, *error};
    Schedule schedule = std::get<Schedule>(std::move(parsed));
    // Keeping the id keeps its minutes in ran_ as well: a replacement planned for a minute that
    // has just run does not run in it again.
    schedule.id = std::string(id);
    ScheduleBook book = book_;
    for (Schedule& s : book.schedules)
        if (s.id == id) s = schedule;
    commit(std::move(book));
    schedules_log.info("Schedule {} replaced: {}", schedule.id, schedule_json(schedule).dump());
    plan_one(schedule);
    changes_.notify({});
    return stored(schedule);
}

EditOutcome Scheduler::set_enabled(std::string_view id, bool enabled) {
    const Schedule* existing = find(id);
    if (!existing) return {EditOutcome::Kind::not_found, {}, {}};
    Schedule schedule = *existing;
    // Setting the value it already has writes nothing and tells nobody, but still answers with the
    // schedule.
    if (schedule.enabled != enabled) {
        schedule.enabled = enabled;
        ScheduleBook book = book_;
        for (Schedule& s : book.schedules)
            if (s.id == id) s = schedule;
        commit(std::move(book));
        schedules_log.info("Schedule {} {}", schedule.id, enabled ? "enabled" : "disabled");
        plan_one(schedule);
        changes_.notify({});
    }
    return stored(schedule);
}

bool Scheduler::remove(std::string_view id) {
    if (!find(id)) return false;
    ScheduleBook book = book_;
    std::erase_if(book.schedules, [&](const Schedule& s) { return s.id == id; });
    commit(std::move(book));
    schedules_log.info("Schedule {} removed", id);
    // Found first and erased by iterator, because erasing by a string_view key needs C++23. A run
    // of this schedule that is already waiting is not woken; it learns of the removal from
    // withdrawn() when its wait ends.
    if (const auto plan = plans_.find(id); plan != plans_.end()) plans_.erase(plan);
    if (const auto ran = ran_.find(id); ran != ran_.end()) ran_.erase(ran);
    planner_alarm_.ring();
    changes_.notify({});
    return true;
}

void Scheduler::set_paused(bool paused) {
    if (book_.paused == paused) return;
    ScheduleBook book = book_;
    book.paused = paused;
    commit(std::move(book));
    schedules_log.info("Schedules {}", paused ? "paused" : "resumed");
    // Planned from now, so minutes that went by during a pause are not made up on resuming.
    plan_all(clock_.wall_now());
    planner_alarm_.ring();
    changes_.notify({});
}

std::optional<Instant> Scheduler::next_clean() const {
    std::optional<Instant> next;
    for (const Schedule& schedule : book_.schedules) {
        const auto plan = plans_.find(schedule.id);
        // Disabled schedules have no entry in plans_, and during a pause none has, so the result
        // is then empty.
        if (schedule.action == Action::clean && plan != plans_.end() &&
            (!next || plan->second < *next))
            next = plan->second;
    }
    return next;
}

tuya::Subscription Scheduler::watch_runs(std::function<void(const RunRecord&)> sink) {
    return runs_.subscribe(std::move(sink));
}

tuya::Subscription Scheduler::watch_changes(std::function<void()> sink) {
    return changes_.subscribe([sink = std::move(sink)](const Unit&) { sink(); });
}

}  // namespace dustel::schedules
