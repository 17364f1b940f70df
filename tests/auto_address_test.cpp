// `ip = auto`: the control loop finds the vacuum by its announcement. Discovery listens on the
// fixed ports of every address and broadcasts its probe, so each case runs in a forked child
// with a network namespace of its own.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <cstdlib>

#include "cli/control_loop.hpp"
#include "sim/simulator.hpp"
#include "support/loop_helpers.hpp"
#include "support/network_namespace.hpp"
#include "support/simulator_options.hpp"

namespace dustel::cli {
namespace {

using namespace std::chrono_literals;

constexpr RunTiming QUICK{.second = 5ms, .ping_interval = 10s, .discovery_window = 300ms};

// Runs the control loop with `ip = auto` until the vacuum has a set, then stops it; the exit
// status tells: 0 found and cleaned, 1 the run failed with `expected_failure`, 2 anything else.
[[noreturn]] void run_alone(bool with_vacuum, const std::string& expected_failure) {
    if (!test::enter_own_network_namespace()) std::_Exit(3);
    asio::io_context io;
    sim::SimulatorOptions options = test::simulator_options("127.0.0.1");
    options.port = tuya::TuyaDevice::DEFAULT_PORT;
    options.version = tuya::VERSION_3_4;  // the run's settings say 3.3: the announcement wins
    options.broadcast_address = "127.0.0.1";
    options.broadcast_interval = 50ms;
    sim::Simulator simulator(io.get_executor(), options);
    if (with_vacuum) simulator.start();

    StopEvent stop;
    bool over = false;
    std::exception_ptr failure;
    asio::co_spawn(
        io, async_main(RunSettings{"abc123", "auto", std::string(test::KEY), 1}, stop, QUICK),
        [&](std::exception_ptr e) {
            failure = e;
            over = true;
        });
    const auto cleaning = [&] {
        for (const auto& frame : simulator.received())
            if (frame.message.command == tuya::Message::SET_COMMAND_NEW) return true;
        return false;
    };
    test::run_until(
        io, [&] { return over || cleaning(); }, 5s);
    stop.set();
    test::run_until(
        io, [&] { return over; }, 5s);
    if (!failure) std::_Exit(with_vacuum && cleaning() ? 0 : 2);
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        std::_Exit(e.what() == expected_failure ? 1 : 2);
    }
}

TEST(AutoAddress, FindsTheVacuumByItsAnnouncementAndSpeaksItsVersion) {
    if (!test::can_make_network_namespaces()) GTEST_SKIP() << "needs root for a network namespace";
    EXPECT_EXIT(run_alone(true, ""), ::testing::ExitedWithCode(0), "");
}

TEST(AutoAddress, VacuumNotHeardEndsTheRun) {
    if (!test::can_make_network_namespaces()) GTEST_SKIP() << "needs root for a network namespace";
    EXPECT_EXIT(run_alone(false, "Vacuum abc123 not found on the local network"),
                ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace dustel::cli
