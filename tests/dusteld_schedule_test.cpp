// dusteld cleaning on a schedule of its own, against the simulated vacuum: the daemon's run in the
// test's loop on clocks the test moves, so that the schedule's minute and the minutes of its clean
// come at once, while the vacuum's link and its answers are real.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <csignal>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "daemon/program.hpp"
#include "support/daemon_run.hpp"
#include "support/file_text.hpp"
#include "support/log_capture.hpp"
#include "support/loop_helpers.hpp"
#include "support/loopback.hpp"
#include "support/manual_clock.hpp"
#include "support/sim_program.hpp"
#include "support/temporary_directory.hpp"
#include "support/test_vectors.hpp"
#include "tuya/codec/json.hpp"

namespace dustel::test {
namespace {

using namespace std::chrono_literals;

// A clean on Mondays at 10:00 Berlin time with the suction at Max, for one minute: the speed and
// the clean arrive at the minute, the pause and the way home a minute later, and the run is in
// the history that the file keeps.
TEST(DusteldSchedules, AScheduledCleanRunsAtItsMinuteAndGoesHomeAfterItsMinutes) {
    const std::string address = loopback(Block::dusteld, 12);
    SimProgram sim(address);
    TemporaryDirectory directory("dusteld-schedules");
    const std::filesystem::path file = directory.path() / "schedules.json";
    {
        std::ofstream out(file);
        out << R"({"version":1,"paused":false,"schedules":[{"id":"weekdays","enabled":true,)"
            << R"("days":["mon"],"time":"10:00","action":"clean","mode":null,"speed":"Max",)"
            << R"("minutes":1}],"history":[]})";
    }

    daemon::DaemonSettings settings{{std::string(DEVICE_ID), address, std::string(KEY)}};
    settings.control_socket = directory.file("dustel.sock");
    settings.state_directory = directory.path();
    settings.time_zone = schedules::TimeZone::named("Europe/Berlin");
    ASSERT_TRUE(settings.time_zone);
    asio::io_context io;
    // Monday 2027-03-29, 09:59:30 in Berlin (summer time, UTC+2).
    ManualClock clock(io,
                      std::chrono::sys_days{std::chrono::year{2027} / 3 / 29} + 7h + 59min + 30s);
    daemon::DaemonTiming timing;
    timing.clock = &clock;

    LogCapture capture(tuya::log::Level::info);
    std::optional<int> status;
    start_daemon(io, settings, timing, status);
    const auto until = [&](const std::function<bool()>& done) { return run_until(io, done, 10s); };
    const std::string vacuum = std::string(DEVICE_ID) + " (" + address + ":6668)";
    ASSERT_TRUE(until([&] {
        return capture.count("INFO:dustel.daemon:Connected to " + vacuum + "\n") == 1;
    })) << testing::PrintToString(capture.lines);
    clock.advance(20s);
    EXPECT_TRUE(sim.sets().empty()) << "before its minute";
    clock.advance(10s);
    const std::vector<std::string> started{"{'102': 'Max'}", "{'5': 'auto'}"};
    EXPECT_TRUE(until([&] { return sim.sets() == started; })) << sim.process.err();
    // The clean's minutes count from its acknowledgement, which the vacuum has sent by now and
    // the daemon takes in a moment later: the run says it has started once they count.
    ASSERT_TRUE(until([&] {
        return capture.count_prefix("INFO:dustel.schedules:Schedule weekdays, ") == 1;
    })) << testing::PrintToString(capture.lines);

    clock.advance(59s);
    EXPECT_EQ(sim.sets(), started);
    clock.advance(1s);
    const std::vector<std::string> done{"{'102': 'Max'}", "{'5': 'auto'}", "{'2': False}",
                                        "{'101': True}"};
    EXPECT_TRUE(until([&] { return sim.sets() == done; })) << sim.process.err();

    const auto stored = tuya::Json::parse(file_text(file), nullptr, false);
    ASSERT_TRUE(stored.is_object()) << file_text(file);
    ASSERT_EQ(stored["history"].size(), 1u) << stored.dump();
    EXPECT_EQ(stored["history"][0]["schedule"], "weekdays");
    EXPECT_EQ(stored["history"][0]["time"], "2027-03-29T10:00:00+02:00");
    EXPECT_EQ(stored["history"][0]["outcome"], "started");
    EXPECT_EQ(capture.count_prefix("INFO:dustel.schedules:Schedule weekdays, "), 1u)
        << testing::PrintToString(capture.lines);

    ::raise(SIGTERM);
    EXPECT_TRUE(until([&] { return status.has_value(); }));
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace dustel::test
