// The scheduler on the loop, with both clocks moved by hand and a stand-in for the vacuum: runs at
// their minute, skipped, retried and failed; a timed clean's return; steps of the wall clock; the
// operations of the front ends and what they leave on disk.
#include "daemon/schedules/scheduler.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <map>

#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"
#include "support/temporary_directory.hpp"

namespace dustel::schedules {
namespace {

using namespace std::chrono;
using test::LogCapture;
using test::ManualClock;
using test::TemporaryDirectory;
using tuya::Json;
using Outcome = RunRecord::Outcome;
using Lines = std::vector<std::string>;

// Turns a written moment into the system clock's own time type. Malformed text throws, so a slip
// in a test's date ends that test at once instead of setting the clock to a wrong moment.
system_clock::time_point wall(std::string_view rfc3339) {
    const auto instant = parse_rfc3339(rfc3339);
    if (!instant) throw std::runtime_error("not RFC 3339: " + std::string(rfc3339));
    return system_clock::time_point(*instant);
}

// Answers the scheduler from two values the test sets, and notes what it is sent. Commands do not
// change those values: after "clean" the activity still reads "docked" until a test calls
// set_activity(). A test about the end of a clean therefore has to set "cleaning" itself, and a
// test that leaves "docked" in place would show a second clean if the scheduler sent one.
class StandInVacuum final : public ScheduleVacuum {
  public:
    /// Each command as "name argument"; its answer comes from `answer` when set (nothing for
    /// acknowledged), at once.
    Lines sent;
    // Called after its command has been put into `sent`, so a handler that looks at sent.size()
    // counts the command it is answering. A text it returns is the reason the command failed.
    std::function<std::optional<std::string>(const std::string& command)> answer;

    bool link_up() const override { return link_; }
    std::optional<std::string> activity() const override { return activity_; }
    asio::awaitable<std::optional<std::string>> command(std::string name,
                                                        std::string argument) override {
        // Without an argument no space is added, so the tests compare with "clean" and "home", but
        // with "speed Max".
        const std::string line = argument.empty() ? name : name + " " + argument;
        sent.push_back(line);
        co_return answer ? answer(line) : std::nullopt;
    }
    tuya::Subscription watch(std::function<void()> changed) override {
        // The subscriber list hands its listeners an int that means nothing here. The wrapper
        // drops it, because a watcher is told just that something changed and reads link_up() and
        // activity() for itself.
        return watchers_.subscribe([changed = std::move(changed)](const int&) { changed(); });
    }

    void set_link(bool up) {
        // The value is set before the watchers are told, since a watcher that asks link_up() from
        // its callback must find the new state.
        link_ = up;
        watchers_.notify(0);
    }
    // Nothing in place of a text stands for an activity that is not known, which is not the same
    // as a link that is down. The scheduler waits in both cases but gives different reasons when
    // the wait runs out.
    void set_activity(std::optional<std::string> activity) {
        activity_ = std::move(activity);
        watchers_.notify(0);
    }

  private:
    bool link_ = true;
    // With the link up and the vacuum docked, a clean can start without further preparation; tests
    // change this where they need something else.
    std::optional<std::string> activity_ = "docked";
    tuya::Subscribers<int> watchers_;
};

// Holds one scheduler at a time, and around it the clock, the vacuum and the directory that
// outlast it. Because these stay when the scheduler goes, a test can call stop() and start() again
// to play a restart of the daemon, with the same file on disk and the same record of sent
// commands.
class SchedulerTest : public ::testing::Test {
  protected:
    // A Monday, a minute before ten.
    static constexpr std::string_view START = "2027-03-29T09:59:00+02:00";

    // Builds a new scheduler over the same directory, so a second call reads what the first
    // scheduler saved. `runs`, `changes` and `vacuum.sent` are not cleared and go on counting over
    // a restart.
    void start(SchedulerOptions options = {}) {
        scheduler = std::make_shared<Scheduler>(io.get_executor(), vacuum, clock, berlin,
                                                ScheduleStore(directory.path(), berlin), options);
        // Both watches are taken before the scheduler starts, so that nothing it reports from its
        // first step on is lost. On a second start the assignments replace the subscriptions to
        // the old scheduler.
        runs_watch = scheduler->watch_runs([this](const RunRecord& run) { runs.push_back(run); });
        changes_watch = scheduler->watch_changes([this] { ++changes; });
        scheduler->start();
        clock.settle();
    }
    // The scheduler's tasks end with stop(), and nothing keeps it alive then.
    void stop() {
        scheduler->stop();
        // The loop has to run before the owners are counted: a stopped task gives up its hold on
        // the scheduler when it gets its turn to end.
        clock.settle();
        EXPECT_EQ(scheduler.use_count(), 1);
        scheduler.reset();
    }
    void TearDown() override {
        // Tests that stop the scheduler themselves leave an empty pointer behind, and a second
        // stop() would go through it. The others get stop()'s check for leftover owners here.
        if (scheduler) stop();
    }

    std::string add(std::string_view json) {
        const EditOutcome outcome = scheduler->add(Json::parse(json));
        // EXPECT and not ASSERT, because an ASSERT returns without a value and so cannot stand in
        // a function that returns a string. A refused schedule is reported with its field and
        // reason.
        EXPECT_EQ(outcome.kind, EditOutcome::Kind::stored) << outcome.error.text();
        return outcome.schedule.value("id", "");
    }
    /// Moves both clocks on until the wall clock reads `rfc3339`.
    void advance_to(std::string_view rfc3339) { clock.advance(wall(rfc3339) - clock.wall_now()); }
    Json next_run(const std::string& id) const {
        // The view is kept in a variable for the length of the loop. Before C++23 a range-for
        // directly over scheduler->view()["schedules"] would walk through a temporary that is
        // already destroyed.
        const Json view = scheduler->view();
        for (const Json& s : view["schedules"])
            if (s["id"] == id) return s["next_run"];
        // A text, not null, because null is the answer for a schedule that is paused or disabled.
        // An unknown id thus fails both a comparison with a time and a check for null.
        return "no such schedule";
    }
    // The record a test expects. `minute` is the minute the run was planned for, even where the
    // run started or failed later; the reason stays empty for a run that started.
    RunRecord run(std::string_view minute, const std::string& id, Outcome outcome,
                  std::string reason = {}) const {
        return {*parse_rfc3339(minute), id, outcome, std::move(reason)};
    }

    // The order of the members matters: the clock is built on the loop, and members are destroyed
    // from the last to the first, so the subscriptions and the scheduler go before the vacuum,
    // clock and loop they work with.
    asio::io_context io;
    TemporaryDirectory directory;
    TimeZone berlin = *TimeZone::named("Europe/Berlin");
    ManualClock clock{io, wall(START)};
    StandInVacuum vacuum;
    std::shared_ptr<Scheduler> scheduler;
    std::vector<RunRecord> runs;
    int changes = 0;
    tuya::Subscription runs_watch;
    tuya::Subscription changes_watch;
};

TEST_F(SchedulerTest, RunsAtTheStartOfItsMinuteOnce) {
    start();
    const std::string id = add(R"({"days":["mon"],"time":"10:00"})");
    EXPECT_EQ(next_run(id), "2027-03-29T10:00:00+02:00");
    // 09:59:59, the last second before the run. The next step lands exactly on 10:00:00, so a run
    // that came early and one that came late would both be seen.
    clock.advance(59s);
    EXPECT_TRUE(vacuum.sent.empty());
    clock.advance(1s);
    EXPECT_EQ(vacuum.sent, Lines{"clean"});
    EXPECT_EQ(runs, std::vector{run("2027-03-29T10:00:00+02:00", id, Outcome::started)});
    EXPECT_EQ(next_run(id), "2027-04-05T10:00:00+02:00");
    clock.advance(hours(2));
    EXPECT_EQ(vacuum.sent, Lines{"clean"});

    // Kept with the schedules, and told as each front end shows it.
    EXPECT_EQ(scheduler->view()["history"],
              Json::parse(R"([{"time":"2027-03-29T10:00:00+02:00","schedule":")" + id +
                          R"(","outcome":"started","reason":null}])"));
    // Read by a second store from the same directory, so the run must have reached the disk and
    // not just the scheduler's memory.
    EXPECT_EQ(ScheduleStore(directory.path(), berlin).load(clock.wall_now()).history.size(), 1u);
    // A week later, again.
    advance_to("2027-04-05T10:00:00+02:00");
    EXPECT_EQ(vacuum.sent, (Lines{"clean", "clean"}));
}

// A clean never starts over what the vacuum is doing; a way home is sent wherever the vacuum is
// out, and skipped where it would change nothing.
TEST_F(SchedulerTest, CleansOnlyFromTheDockOrIdleAndSendsHomeUnlessHomeAlready) {
    start();
    // An object left open after its list of days; the two calls below add the time and the action
    // and close it.
    const std::string every_day = R"({"days":["mon","tue","wed","thu","fri","sat","sun"],)";
    const std::string clean = add(every_day + R"("time":"10:00","action":"clean"})");
    const std::string home = add(every_day + R"("time":"12:00","action":"home"})");
    const struct {
        std::string activity;
        Outcome clean;
        std::string clean_reason;
        Outcome home;
        std::string home_reason;
    } cases[] = {
        {"docked", Outcome::started, "", Outcome::skipped, "the vacuum is docked already"},
        {"idle", Outcome::started, "", Outcome::started, ""},
        {"cleaning", Outcome::skipped, "the vacuum is cleaning", Outcome::started, ""},
        {"paused", Outcome::skipped, "the vacuum is paused", Outcome::started, ""},
        {"returning", Outcome::skipped, "the vacuum is returning", Outcome::skipped,
         "the vacuum is returning already"},
        {"error", Outcome::skipped, "the vacuum reports an error", Outcome::skipped,
         "the vacuum reports an error"},
    };
    // From 09:59 to 12:59. Each step of 24 hours in the loop then covers one 10:00 and one 12:00,
    // in this order, so runs[0] is the clean and runs[1] the way home. The change to summer time
    // was the day before, so these days have 24 hours.
    clock.advance(hours(3));  // past today's runs
    runs.clear();
    Lines expected;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.activity);
        // The activity holds for both runs of the day, because a clean that is sent does not
        // change it. With "docked", the clean at 10:00 starts and the way home at 12:00 still
        // finds a docked vacuum and is skipped.
        vacuum.set_activity(c.activity);
        vacuum.sent.clear();
        runs.clear();
        clock.advance(hours(24));
        // The lines below read runs[0] and runs[1], so the test has to end here when there are
        // fewer.
        ASSERT_EQ(runs.size(), 2u);
        EXPECT_EQ(runs[0].schedule, clean);
        EXPECT_EQ(runs[0].outcome, c.clean);
        EXPECT_EQ(runs[0].reason, c.clean_reason);
        EXPECT_EQ(runs[1].schedule, home);
        EXPECT_EQ(runs[1].outcome, c.home);
        EXPECT_EQ(runs[1].reason, c.home_reason);
        Lines sent;
        if (c.clean == Outcome::started) sent.push_back("clean");
        if (c.home == Outcome::started) sent.push_back("home");
        EXPECT_EQ(vacuum.sent, sent);
    }
}

TEST_F(SchedulerTest, FailsAfterTenMinutesOfADownLink) {
    start();
    const std::string id = add(R"({"days":["mon"],"time":"10:00"})");
    vacuum.set_link(false);
    // The ten minutes count from the planned 10:00:00, not from 09:59 when the link went down. One
    // second before 10:10:00 the run is still waiting and nothing is recorded.
    advance_to("2027-03-29T10:09:59+02:00");
    EXPECT_TRUE(runs.empty());
    clock.advance(1s);
    EXPECT_EQ(runs, std::vector{run("2027-03-29T10:00:00+02:00", id, Outcome::failed,
                                    "the link to the vacuum was down for 10 minutes")});
    EXPECT_TRUE(vacuum.sent.empty());
    // The failure has closed the run. A link that comes back later does not start it after all,
    // although the vacuum is docked and could clean.
    vacuum.set_link(true);
    clock.advance(hours(1));
    EXPECT_TRUE(vacuum.sent.empty());
}

TEST_F(SchedulerTest, StartsWhenTheLinkComesBackInTime) {
    start();
    const std::string id = add(R"({"days":["mon"],"time":"10:00","speed":"Standard"})");
    vacuum.set_link(false);
    advance_to("2027-03-29T10:04:00+02:00");
    EXPECT_TRUE(vacuum.sent.empty());
    // Up, but what the vacuum is doing is not known before its status comes.
    vacuum.set_activity(std::nullopt);
    // The activity was cleared first, so no watcher finds the link up beside the old "docked". In
    // the other order a run could start on a state from before the link was lost.
    vacuum.set_link(true);
    clock.settle();
    EXPECT_TRUE(vacuum.sent.empty());
    vacuum.set_activity("docked");
    clock.settle();
    // The speed goes out ahead of the command that starts the clean, so that the clean begins at
    // that speed.
    EXPECT_EQ(vacuum.sent, (Lines{"speed Standard", "clean"}));
    // Recorded under the minute it was planned for.
    EXPECT_EQ(runs, std::vector{run("2027-03-29T10:00:00+02:00", id, Outcome::started)});
}

TEST_F(SchedulerTest, FailsWhenTheStateStaysUnknown) {
    start();
    const std::string id = add(R"({"days":["mon"],"time":"10:00"})");
    vacuum.set_activity(std::nullopt);
    // The link stays up here, and the same ten minutes from 10:00 to 10:10 apply to the missing
    // state. The reason tells the two failures apart.
    advance_to("2027-03-29T10:10:00+02:00");
    EXPECT_EQ(runs, std::vector{run("2027-03-29T10:00:00+02:00", id, Outcome::failed,
                                    "the vacuum's state was not known for 10 minutes")});
}

TEST_F(SchedulerTest, ALinkLostOnTheWayIsWaitedFor) {
    start();
    const std::string id = add(R"({"days":["mon"],"time":"10:00","mode":"Spot"})");
    // The first command finds one entry in `sent`, drops the link and fails; later ones are
    // acknowledged. The link is already down when the scheduler gets the error, which makes this a
    // run that waits. In the next test an error comes while the link is up, and the run fails.
    vacuum.answer = [&](const std::string&) -> std::optional<std::string> {
        if (vacuum.sent.size() > 1) return std::nullopt;
        vacuum.set_link(false);
        return "the link is down";
    };
    advance_to("2027-03-29T10:00:00+02:00");
    EXPECT_EQ(vacuum.sent, Lines{"mode Spot"});
    EXPECT_TRUE(runs.empty());
    clock.advance(minutes(3));
    vacuum.set_link(true);
    clock.settle();
    // The command that was lost is sent again once the link is back, here after three of the ten
    // minutes. A schedule with a mode starts its clean with "mode Spot", and no "clean" follows.
    EXPECT_EQ(vacuum.sent, (Lines{"mode Spot", "mode Spot"}));
    EXPECT_EQ(runs, std::vector{run("2027-03-29T10:00:00+02:00", id, Outcome::started)});
}

TEST_F(SchedulerTest, ACommandTheVacuumDoesNotTakeFailsTheRun) {
    start();
    const std::string id = add(R"({"days":["mon"],"time":"10:00","speed":"Max","mode":"Edge"})");
    vacuum.answer = [](const std::string& command) -> std::optional<std::string> {
        if (command == "speed Max") return "the vacuum refused it (code 1)";
        return std::nullopt;
    };
    advance_to("2027-03-29T10:00:00+02:00");
    // The refused speed ends the run, so the mode, which would have started the clean, is not
    // sent. The recorded reason joins the command and its answer with a colon.
    EXPECT_EQ(vacuum.sent, Lines{"speed Max"});
    EXPECT_EQ(runs, std::vector{run("2027-03-29T10:00:00+02:00", id, Outcome::failed,
                                    "speed Max: the vacuum refused it (code 1)")});
}

TEST_F(SchedulerTest, TimedCleanPausesAndSendsHome) {
    start();
    add(R"({"days":["mon"],"time":"10:00","speed":"Max","mode":"Edge","minutes":45})");
    advance_to("2027-03-29T10:00:00+02:00");
    EXPECT_EQ(vacuum.sent, (Lines{"speed Max", "mode Edge"}));
    vacuum.set_activity("cleaning");
    advance_to("2027-03-29T10:44:59+02:00");
    EXPECT_EQ(vacuum.sent.size(), 2u);
    clock.advance(1s);
    EXPECT_EQ(vacuum.sent, (Lines{"speed Max", "mode Edge", "pause", "home"}));
    clock.advance(hours(1));
    EXPECT_EQ(vacuum.sent.size(), 4u);
}

TEST_F(SchedulerTest, TimedCleanReturnWaitsForTheLink) {
    start();
    add(R"({"days":["mon"],"time":"10:00","minutes":30})");
    advance_to("2027-03-29T10:00:00+02:00");
    vacuum.set_activity("cleaning");
    vacuum.set_link(false);
    // The 30 minutes ended at 10:30, five minutes ago, with the link down. The return is held
    // back, not dropped: both commands go out as soon as the link is up.
    advance_to("2027-03-29T10:35:00+02:00");
    EXPECT_EQ(vacuum.sent, Lines{"clean"});
    vacuum.set_link(true);
    clock.settle();
    EXPECT_EQ(vacuum.sent, (Lines{"clean", "pause", "home"}));
}

TEST_F(SchedulerTest, TimedCleanLeavesAVacuumThatIsHomeOrTakenOver) {
    start();
    add(R"({"days":["mon"],"time":"10:00","minutes":45})");
    add(R"({"days":["mon"],"time":"11:00","minutes":30})");
    advance_to("2027-03-29T10:00:00+02:00");
    // Sent home by a person: the end of the clean sends nothing.
    vacuum.set_activity("returning");
    // Past 10:45, the end of the first clean. The vacuum is on its way home already, so neither
    // "pause" nor "home" is sent.
    advance_to("2027-03-29T10:50:00+02:00");
    EXPECT_EQ(vacuum.sent, Lines{"clean"});

    // Back on the dock before its time; another schedule starts a clean meanwhile, and the first's
    // end does not cut it short.
    add(R"({"days":["mon"],"time":"11:10"})");
    vacuum.set_activity("docked");
    advance_to("2027-03-29T11:00:00+02:00");
    vacuum.set_activity("docked");
    advance_to("2027-03-29T11:10:00+02:00");
    EXPECT_EQ(vacuum.sent, (Lines{"clean", "clean", "clean"}));
    vacuum.set_activity("cleaning");
    // Past 11:30, the end of the clean from 11:00. The vacuum is cleaning, but for the schedule of
    // 11:10, which has no limit, so the activity alone cannot decide whether to send it home.
    advance_to("2027-03-29T11:31:00+02:00");
    EXPECT_EQ(vacuum.sent, (Lines{"clean", "clean", "clean"}));
}

TEST_F(SchedulerTest, StepForwardIsSeenWithinTheMinute) {
    start();
    const std::string id = add(R"({"days":["mon"],"time":"10:00"})");
    clock.advance(10s);
    clock.step_wall(30s);  // 09:59:40
    // 09:59:59 by the wall clock, though 29 s have passed since the start. A plain wait of 60 s
    // set at 09:59:00 would go on well past ten, so the scheduler has to look at the wall clock
    // again in between.
    clock.advance(19s);
    EXPECT_TRUE(vacuum.sent.empty());
    clock.advance(1s);  // 10:00:00 by the wall clock, 20 s before the planned wait ended
    EXPECT_EQ(vacuum.sent, Lines{"clean"});
    EXPECT_EQ(runs, std::vector{run("2027-03-29T10:00:00+02:00", id, Outcome::started)});
}

TEST_F(SchedulerTest, StepForwardPastTheMinuteSkipsTheRun) {
    start();
    const std::string id = add(R"({"days":["mon"],"time":"10:00"})");
    LogCapture log(tuya::log::Level::info);
    clock.advance(50s);
    clock.step_wall(minutes(2));  // 10:01:50
    // The step has jumped over the whole minute from 10:00 to 10:01. The run is recorded as
    // skipped under its planned time and is not started late, and the next one is a week on.
    clock.advance(30s);
    EXPECT_TRUE(vacuum.sent.empty());
    EXPECT_EQ(runs, std::vector{run("2027-03-29T10:00:00+02:00", id, Outcome::skipped,
                                    "its minute had passed: the wall clock stepped forward")});
    EXPECT_EQ(log.count("INFO:dustel.schedules:The wall clock stepped by +120 s; every schedule "
                        "is planned anew\n"),
              1u);
    EXPECT_EQ(next_run(id), "2027-04-05T10:00:00+02:00");
    clock.advance(hours(1));
    EXPECT_TRUE(vacuum.sent.empty());
}

TEST_F(SchedulerTest, StepBackAfterTheRunDoesNotRunItAgain) {
    start();
    const std::string id = add(R"({"days":["mon","tue"],"time":"10:00"})");
    advance_to("2027-03-29T10:05:00+02:00");
    EXPECT_EQ(vacuum.sent, Lines{"clean"});
    // The two hours that follow lead from 09:05 to 11:05 and so through 10:00 a second time. The
    // schedule also names Tuesday, to show that just the run already made is held back and not the
    // schedule.
    clock.step_wall(-hours(1));  // 09:05
    clock.advance(hours(2));
    EXPECT_EQ(vacuum.sent, Lines{"clean"});
    EXPECT_EQ(next_run(id), "2027-03-30T10:00:00+02:00");
    // The next day runs as planned.
    advance_to("2027-03-30T10:00:00+02:00");
    EXPECT_EQ(vacuum.sent, (Lines{"clean", "clean"}));
}

TEST_F(SchedulerTest, StepBackBeforeTheRunWaitsForItsMinute) {
    start();
    add(R"({"days":["mon"],"time":"10:00"})");
    clock.advance(30s);
    clock.step_wall(-minutes(30));  // 09:29:30
    // Back at 09:59:30. A timer set before the step would have ended during this half hour; the
    // run has to follow the wall clock and come 30 s later.
    clock.advance(minutes(30));
    EXPECT_TRUE(vacuum.sent.empty());
    clock.advance(30s);
    EXPECT_EQ(vacuum.sent, Lines{"clean"});
    clock.advance(hours(1));
    EXPECT_EQ(vacuum.sent, Lines{"clean"});
}

// What has run is remembered from the file: a daemon started again after a step back does not
// run it again either.
TEST_F(SchedulerTest, StepBackAcrossARestartDoesNotRunItAgain) {
    start();
    add(R"({"days":["mon"],"time":"10:00"})");
    advance_to("2027-03-29T10:01:00+02:00");
    stop();
    // 09:31 on the same morning. The new scheduler passes 10:00 within the next hour and knows of
    // the earlier run from the saved history alone.
    clock.step_wall(-minutes(30));
    start();
    clock.advance(hours(1));
    EXPECT_EQ(vacuum.sent, Lines{"clean"});
}

TEST_F(SchedulerTest, AutumnsRepeatedHourRunsOnce) {
    // Stepped before a scheduler exists, so this is the starting time and not a step that it would
    // notice.
    clock.step_wall(wall("2027-10-30T12:00:00+02:00") - clock.wall_now());
    start();
    add(R"({"days":["mon","tue","wed","thu","fri","sat","sun"],"time":"02:30"})");
    // 49 hours later, as the night of October 31 has one hour more. 02:30 comes twice that night,
    // at 00:30 and 01:30 UTC; the first is taken, and the next run is on November 1.
    advance_to("2027-11-01T12:00:00+01:00");
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(berlin.rfc3339(runs[0].time), "2027-10-31T02:30:00+02:00");
    EXPECT_EQ(berlin.rfc3339(runs[1].time), "2027-11-01T02:30:00+01:00");
    EXPECT_EQ(vacuum.sent.size(), 2u);
}

TEST_F(SchedulerTest, MissedRunsAreNotMadeUp) {
    start();
    add(R"({"days":["mon"],"time":"10:00"})");
    stop();
    clock.advance(minutes(1) + 30s);  // 10:00:30, while no scheduler ran
    start();
    clock.advance(hours(1));
    EXPECT_TRUE(vacuum.sent.empty());
    // A run missed while the daemon was down leaves no record, not even as skipped. 10:00:30 is
    // still within the run's minute, but its start has gone by.
    EXPECT_TRUE(runs.empty());
}

TEST_F(SchedulerTest, AddedWithinItsMinuteRunsNextTime) {
    start();
    clock.advance(minutes(1) + 10s);  // 10:00:10
    const std::string id = add(R"({"days":["mon"],"time":"10:00"})");
    EXPECT_EQ(next_run(id), "2027-04-05T10:00:00+02:00");
    clock.advance(hours(1));
    EXPECT_TRUE(vacuum.sent.empty());
}

TEST_F(SchedulerTest, PausedRunsNothingUntilResumed) {
    start();
    const std::string id = add(R"({"days":["mon"],"time":"10:00"})");
    scheduler->set_paused(true);
    EXPECT_TRUE(scheduler->paused());
    EXPECT_TRUE(next_run(id).is_null());
    EXPECT_FALSE(scheduler->next_clean());
    clock.advance(hours(1));
    EXPECT_TRUE(vacuum.sent.empty());
    // The run of 10:00 fell into the pause. Resuming plans from the present, 10:59, so the next
    // one is a week away.
    scheduler->set_paused(false);
    EXPECT_EQ(next_run(id), "2027-04-05T10:00:00+02:00");
    EXPECT_EQ(scheduler->next_clean(), *parse_rfc3339("2027-04-05T10:00:00+02:00"));
    advance_to("2027-04-05T10:00:00+02:00");
    EXPECT_EQ(vacuum.sent, Lines{"clean"});
}

TEST_F(SchedulerTest, RunWaitingForTheLinkIsWithdrawn) {
    start();
    const std::string first = add(R"({"days":["mon"],"time":"10:00"})");
    const std::string second = add(R"({"days":["mon"],"time":"10:00","action":"home"})");
    vacuum.set_link(false);
    advance_to("2027-03-29T10:02:00+02:00");
    // Both runs have waited for two minutes. Taking a schedule away ends its waiting run with a
    // record, which keeps the id of a schedule that no longer exists.
    EXPECT_TRUE(scheduler->remove(first));
    EXPECT_EQ(scheduler->set_enabled(second, false).kind, EditOutcome::Kind::stored);
    vacuum.set_link(true);
    clock.settle();
    EXPECT_TRUE(vacuum.sent.empty());
    EXPECT_EQ(runs, (std::vector{run("2027-03-29T10:00:00+02:00", first, Outcome::skipped,
                                     "the schedule was removed"),
                                 run("2027-03-29T10:00:00+02:00", second, Outcome::skipped,
                                     "the schedule was disabled")}));
}

TEST_F(SchedulerTest, StopEndsEveryWait) {
    start();
    add(R"({"days":["mon"],"time":"10:00","minutes":30})");
    add(R"({"days":["mon"],"time":"10:01","action":"home"})");
    advance_to("2027-03-29T10:00:00+02:00");
    vacuum.set_link(false);
    clock.advance(minutes(1));
    stop();  // a clean waiting for its end, a run waiting for the link, the planner
    // No timer is left on the clock. stop() has also destroyed the scheduler, so the link that
    // comes up next must not reach a watcher that would still call into it.
    EXPECT_EQ(clock.armed(), 0u);
    vacuum.set_link(true);
    clock.advance(hours(1));
    EXPECT_EQ(vacuum.sent.size(), 1u);
}

// ---- the operations ----

TEST_F(SchedulerTest, OperationsAnswerWithTheStoredSchedule) {
    start();
    // The id "chosen" is passed over: the answer carries one made by the daemon, eight hexadecimal
    // digits long. The checks below take the id from the answer.
    const EditOutcome added = scheduler->add(Json::parse(
        R"({"id":"chosen","days":["mon","fri"],"time":"10:00","action":"clean","mode":null,)"
        R"("speed":null,"minutes":45})"));
    ASSERT_EQ(added.kind, EditOutcome::Kind::stored);
    const std::string id = added.schedule["id"];
    EXPECT_EQ(id.size(), 8u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_EQ(added.schedule,
              Json::parse(R"({"id":")" + id +
                          R"(","enabled":true,"days":["mon","fri"],"time":"10:00",)"
                          R"("action":"clean","mode":null,"speed":null,"minutes":45,)"
                          R"("next_run":"2027-03-29T10:00:00+02:00"})"));
    EXPECT_EQ(changes, 1);

    const EditOutcome replaced =
        scheduler->replace(id, Json::parse(R"({"days":["sat"],"time":"08:30","action":"home"})"));
    ASSERT_EQ(replaced.kind, EditOutcome::Kind::stored);
    EXPECT_EQ(replaced.schedule["id"], id);
    EXPECT_EQ(replaced.schedule["next_run"], "2027-04-03T08:30:00+02:00");
    const EditOutcome disabled = scheduler->set_enabled(id, false);
    EXPECT_EQ(disabled.schedule["enabled"], false);
    EXPECT_TRUE(disabled.schedule["next_run"].is_null());
    EXPECT_EQ(scheduler->set_enabled(id, true).schedule["next_run"], "2027-04-03T08:30:00+02:00");
    // Four stored changes: the add, the replacement, the disabling and the enabling. Each is told
    // to the watchers once.
    EXPECT_EQ(changes, 4);

    EXPECT_EQ(
        scheduler->view(false),
        Json::parse(R"({"timezone":"Europe/Berlin","paused":false,"schedules":[{"id":")" + id +
                    R"(","enabled":true,"days":["sat"],"time":"08:30","action":"home",)"
                    R"("mode":null,"speed":null,"minutes":null,)"
                    R"("next_run":"2027-04-03T08:30:00+02:00"}]})"));
    EXPECT_EQ(scheduler->view()["history"], Json::array());

    // An id with an "x" cannot be one the daemon made from hexadecimal digits, so it is sure to be
    // unknown.
    EXPECT_EQ(
        scheduler->replace("0000000x", Json::parse(R"({"days":["sat"],"time":"08:30"})")).kind,
        EditOutcome::Kind::not_found);
    EXPECT_EQ(scheduler->set_enabled("0000000x", true).kind, EditOutcome::Kind::not_found);
    EXPECT_FALSE(scheduler->remove("0000000x"));
    EXPECT_TRUE(scheduler->remove(id));
    EXPECT_FALSE(scheduler->remove(id));
    EXPECT_EQ(scheduler->view()["schedules"], Json::array());
}

TEST_F(SchedulerTest, RefusedChangeStoresNothing) {
    start();
    const std::string id = add(R"({"days":["mon"],"time":"10:00"})");
    // A second reader of the scheduler's file. Comparing the whole book before and after shows
    // that a refused change leaves the disk as it was, while the view and the count of changes
    // cover the memory.
    ScheduleStore store(directory.path(), berlin);
    const ScheduleBook before = store.load(clock.wall_now());
    const int changes_before = changes;

    const EditOutcome bad_add =
        scheduler->add(Json::parse(R"({"days":["mon"],"time":"10:00","minutes":0})"));
    EXPECT_EQ(bad_add.kind, EditOutcome::Kind::invalid);
    EXPECT_EQ(bad_add.error.field, "minutes");
    const EditOutcome bad_replace =
        scheduler->replace(id, Json::parse(R"({"days":["mon"],"time":"10:00","action":"go"})"));
    EXPECT_EQ(bad_replace.kind, EditOutcome::Kind::invalid);
    EXPECT_EQ(bad_replace.error.field, "action");

    EXPECT_EQ(store.load(clock.wall_now()), before);
    EXPECT_EQ(scheduler->view()["schedules"].size(), 1u);
    EXPECT_EQ(changes, changes_before);
}

TEST_F(SchedulerTest, ChangeThatCannotBeStoredIsThrownAndNotMade) {
    start();
    const std::string id = add(R"({"days":["mon"],"time":"10:00"})");
    const Json before = scheduler->view();
    // The state directory gone: nothing can be written.
    std::filesystem::remove_all(directory.path());
    EXPECT_THROW(scheduler->add(Json::parse(R"({"days":["tue"],"time":"10:00"})")),
                 std::system_error);
    EXPECT_THROW(scheduler->remove(id), std::system_error);
    EXPECT_THROW(scheduler->set_paused(true), std::system_error);
    // The scheduler must not keep in memory what it could not write, or it would run schedules
    // that a restart forgets.
    EXPECT_EQ(scheduler->view(), before);
    std::filesystem::create_directory(directory.path());
}

TEST_F(SchedulerTest, SchedulesAndIdsOutliveTheDaemon) {
    start();
    const std::string first = add(R"({"days":["mon"],"time":"10:00","minutes":20})");
    const std::string second = add(R"({"days":["sun"],"time":"07:00","action":"home"})");
    scheduler->set_paused(true);
    const Json before = scheduler->view();
    stop();
    start();
    // Equal as a whole: ids, order, the pause and the history. The clock has not moved between the
    // two views, so the planned times cannot differ because of it.
    EXPECT_EQ(scheduler->view(), before);
    EXPECT_EQ(scheduler->set_enabled(first, false).kind, EditOutcome::Kind::stored);
    EXPECT_TRUE(scheduler->remove(second));
}

}  // namespace
}  // namespace dustel::schedules
