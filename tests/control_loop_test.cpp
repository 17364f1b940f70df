// The control loop in-process, against a scripted device on port 6668 of its own loopback
// address, with a second shortened to a few milliseconds.
#include "cli/control_loop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <csignal>

#include "cli/console.hpp"
#include "cli/program.hpp"
#include "support/loop_helpers.hpp"
#include "support/loopback.hpp"
#include "support/scripted_peer.hpp"
#include "tuya/codec/errors.hpp"

namespace dustel::cli {
namespace {

using namespace std::chrono_literals;
using test::Block;
using test::loopback;
using test::run_until;
using tuya::Message;

constexpr RunTiming FAST{5ms, 10s};  // a minute lasts 300 ms
// For a test that must act within a wait: long enough under valgrind on a busy machine.
constexpr RunTiming UNHURRIED{250ms, 10s};

class ControlLoopTest : public ::testing::Test {
  protected:
    ControlLoopTest() {
        set_console_output([this](std::string_view line) { printed.emplace_back(line); });
    }
    ~ControlLoopTest() override { set_console_output({}); }

    /// Starts the run against a peer on port 6668 of this file's loopback address `host` that
    /// acknowledges sets, answers pings and answers the status query with `status`.
    void start(std::uint8_t host, RunSettings settings,
               std::string status = R"({"1":true,"15":"Charging","101":false})",
               RunTiming timing = FAST) {
        const std::string address = loopback(Block::control_loop, host);
        peer = std::make_unique<test::ScriptedPeer>(io, address, 6668);
        peer->answer_pings = true;
        peer->acknowledge_sets = true;
        peer->status_dps = std::move(status);
        settings.device_id = "abc123";
        settings.ip = address;
        if (settings.local_code.empty()) settings.local_code = std::string(test::KEY);
        asio::co_spawn(io, async_main(std::move(settings), stop, timing),
                       [this](std::exception_ptr e) {
                           failure = e;
                           finished = true;
                       });
    }

    /// The data points of the sets received on every connection, in order.
    std::vector<std::string> sets() const {
        std::vector<std::string> out;
        for (const auto& frame : peer->all_frames())
            if (frame.command == Message::SET_COMMAND) out.push_back(frame.payload["dps"].dump());
        return out;
    }
    std::size_t count_printed(std::string_view line) const {
        return static_cast<std::size_t>(std::count(printed.begin(), printed.end(), line));
    }
    bool sets_arrive(std::size_t n) {
        return run_until(io, [&] { return sets().size() >= n; });
    }
    /// The run has returned and the peer has read all it was sent.
    bool run_ends() {
        return run_until(io, [&] { return finished; }) &&
               run_until(io, [&] { return peer->links.empty() || peer->links.back()->ended; });
    }
    void stop_now() { signal_handler(stop); }

    asio::io_context io;
    std::unique_ptr<test::ScriptedPeer> peer;
    StopEvent stop;
    std::vector<std::string> printed;
    bool finished = false;
    std::exception_ptr failure;
};

constexpr const char* AUTO = R"({"5":"auto"})";
constexpr const char* PAUSE = R"({"2":false})";
constexpr const char* HOME = R"({"101":true})";

TEST_F(ControlLoopTest, CleaningCyclesUntilASignalThenGoesHomeAndDisconnects) {
    start(1, RunSettings{.time = 1});
    ASSERT_TRUE(sets_arrive(4));  // auto, a minute later pause and home, then auto again
    EXPECT_EQ(sets(), (std::vector<std::string>{AUTO, PAUSE, HOME, AUTO}));
    ::raise(SIGTERM);  // served by the loop's signal handler, which stays installed
    ::raise(SIGINT);
    ASSERT_TRUE(run_ends());  // the vacuum was disconnected
    EXPECT_FALSE(failure);
    EXPECT_EQ(count_printed("\nExiting..."), 2u);
    // The rest of the pass, then the final go home: "101" still reads false.
    EXPECT_EQ(sets(), (std::vector<std::string>{AUTO, PAUSE, HOME, AUTO, PAUSE, HOME, HOME}));

    // The status reply, then the state with its data points, then the commands' replies.
    ASSERT_GE(printed.size(), 2u);
    EXPECT_TRUE(printed[0].starts_with("Message(0xa, {'devId': 'abc123', 'dps': {"));
    EXPECT_EQ(printed[1], "{'1': True, '101': False, '15': 'Charging'}");
    std::size_t acknowledgements = 0;
    for (const auto& line : printed) acknowledgements += line.starts_with("Message(0x7, b'', ");
    EXPECT_GE(acknowledgements, 2u);  // start cleaning and go home of the first pass
}

TEST_F(ControlLoopTest, PauseFlagPausesEachPassAndSkipsTheFinalGoHome) {
    start(2, RunSettings{.time = 0, .pause = true});
    ASSERT_TRUE(sets_arrive(8));
    stop_now();
    ASSERT_TRUE(run_ends());
    const auto all = sets();
    for (std::size_t i = 0; i + 4 <= all.size(); i += 4)
        EXPECT_EQ(std::vector<std::string>(all.begin() + i, all.begin() + i + 4),
                  (std::vector<std::string>{AUTO, PAUSE, HOME, PAUSE}));
    EXPECT_EQ(all.size() % 4, 0u) << "no final go home";
}

TEST_F(ControlLoopTest, PassesThatDoNotWaitArePaced) {
    start(3, RunSettings{.go_home = true});
    run_until(
        io, [] { return false; }, 20 * FAST.second + 2 * FAST.second);
    stop_now();
    ASSERT_TRUE(run_ends());
    // One go home per second of the run (after the 2-second settling wait), not a flood.
    EXPECT_GE(sets().size(), 10u);
    EXPECT_LE(sets().size(), 24u);
}

TEST_F(ControlLoopTest, ReportedGoHomeSkipsTheFinalGoHome) {
    start(4, RunSettings{.time = 1}, R"({"101":true,"15":"Recharge"})");
    ASSERT_TRUE(sets_arrive(1));
    stop_now();
    ASSERT_TRUE(run_ends());
    EXPECT_EQ(sets(), (std::vector<std::string>{AUTO, PAUSE, HOME}));
}

TEST_F(ControlLoopTest, DebugModeSendsNoSetAndPrintsWhatItWouldDo) {
    start(5, RunSettings{.time = 0, .debug = true, .pause = true});
    ASSERT_TRUE(run_until(io, [&] { return count_printed("Auto cleaning") >= 3; }));
    stop_now();
    ASSERT_TRUE(run_until(io, [&] { return finished; }));
    EXPECT_TRUE(sets().empty());
    EXPECT_GE(count_printed("Pause"), 3u);
    // The status reply, once; on a slow build the first passes may be printed before it comes.
    EXPECT_EQ(
        std::count(printed.begin(), printed.end(), "{'1': True, '101': False, '15': 'Charging'}"),
        1)
        << ::testing::PrintToString(printed);
    EXPECT_FALSE(peer->links[0]->ended) << "debug mode does not disconnect";
}

TEST_F(ControlLoopTest, StopDuringTheSettlingWaitStillSendsTheFinalGoHome) {
    start(6, RunSettings{.time = 5}, R"({"1":true,"15":"Charging","101":false})", UNHURRIED);
    ASSERT_TRUE(run_until(io, [&] { return !printed.empty(); }));  // connected, status printed
    stop_now();
    ASSERT_TRUE(run_ends());
    EXPECT_EQ(sets(), (std::vector<std::string>{HOME}));
}

TEST_F(ControlLoopTest, FailuresEndTheRun) {
    start(7, RunSettings{.local_code = "0123456789abcde"});
    ASSERT_TRUE(run_ends());
    EXPECT_THROW(std::rethrow_exception(failure), tuya::InvalidKey);
}

TEST(ControlLoop, RefusedConnectEndsTheRun) {
    asio::io_context io;
    StopEvent stop;
    std::exception_ptr failure;
    bool finished = false;
    asio::co_spawn(
        io,
        async_main(RunSettings{"abc123", loopback(Block::control_loop, 8), std::string(test::KEY)},
                   stop, FAST),
        [&](std::exception_ptr e) {
            failure = e;
            finished = true;
        });
    ASSERT_TRUE(run_until(io, [&] { return finished; }));
    EXPECT_THROW(std::rethrow_exception(failure), std::system_error);
}

// The run's own signal handlers end with the run; a SIGINT right after it, before the program
// has exited, must find the signal still taken care of, not kill the finished program.
TEST(ControlLoop, LateSignalCannotKillAFinishedRun) {
    EXPECT_EXIT(
        {
            run_event_loop(
                RunSettings{"abc123", loopback(Block::control_loop, 9), std::string(test::KEY)},
                FAST, [] { std::raise(SIGINT); });
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Stepper, WaitsTheMinutesOrUntilTheStop) {
    asio::io_context io;
    StopEvent stop;
    const auto timed = [&](std::int64_t minutes) {
        bool waited = false;
        const auto started = std::chrono::steady_clock::now();
        test::run_task(io, [](std::int64_t m, StopEvent& s, bool& w) -> asio::awaitable<void> {
            w = co_await stepper(m, s, RunTiming{1ms});
        }(minutes, stop, waited));
        return std::pair{waited, std::chrono::steady_clock::now() - started};
    };
    const auto [waited, took] = timed(1);
    EXPECT_TRUE(waited);
    EXPECT_GE(took, 60ms);
    EXPECT_FALSE(timed(0).first);
    EXPECT_FALSE(timed(-3).first);
    stop.set();
    EXPECT_FALSE(timed(1).first);
}

}  // namespace
}  // namespace dustel::cli
