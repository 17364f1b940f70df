// dustelctl in-process: the text forms of values, the blanking of the key, and runs against
// the simulated vacuum on the test's own io_context with short waits (a vacuum that does not
// answer; watch losing its link and finding it again). Each test on its own address of the
// dustelctl block, hosts 21 to 40.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "control/control_server.hpp"
#include "ctl/invocation.hpp"
#include "ctl/program.hpp"
#include "ctl/run.hpp"
#include "dustel/dustel.hpp"
#include "formats/named_state.hpp"
#include "formats/state_json.hpp"
#include "formats/value_text.hpp"
#include "sim/simulator.hpp"
#include "support/log_capture.hpp"
#include "support/loop_helpers.hpp"
#include "support/loopback.hpp"
#include "support/simulator_options.hpp"
#include "support/temporary_directory.hpp"
#include "support/test_vectors.hpp"
#include "tuya/codec/json_writer.hpp"

namespace dustel::test {
namespace {

using namespace std::chrono_literals;
using ctl::Invocation;
using program::Target;
using tuya::Json;

std::string host(std::uint8_t number) {
    return loopback(Block::dustelctl, number);
}

TEST(DustelctlText, ValuesAreBareWordsOrJson) {
    struct Case {
        const char* name;
        Json value;
        std::string text;
    };
    const Case cases[] = {
        {"enumeration value", "No_suction", "No_suction"},
        {"word with digits and a dot", "v1.2", "v1.2"},
        {"empty text", "", R"("")"},
        {"text that reads as a boolean", "true", R"("true")"},
        {"text that reads as a number", "100", R"("100")"},
        {"two words", "two words", R"("two words")"},
        {"a line break", "a\nb", R"("a\nb")"},
        {"beyond ASCII", "caf\xc3\xa9", R"("caf\u00e9")"},
        {"number", 100, "100"},
        {"boolean", false, "false"},
        {"null", nullptr, "null"},
        {"float", 1.5, "1.5"},
        {"structure", Json::parse(R"({"a":[1,"x"]})"), R"({"a":[1,"x"]})"},
        {"empty byte string", tuya::byte_string(""), "null"},
        {"byte string", tuya::byte_string("\x01"), R"("b'\\x01'")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(formats::value_text(c.value), c.text);
    }
    EXPECT_EQ(formats::id_text("7"), "7");
    EXPECT_EQ(formats::id_text("a b"), R"("a b")");
}

TEST(DustelctlText, NamedDataPointsFirstThenTheOthersById) {
    const Json dps = Json::parse(R"({"7":"x","104":42,"15":"Running","a b":true})");
    EXPECT_EQ(formats::labelled_values(dps),
              (std::vector<std::pair<std::string, std::string>>{{"work_status", "Running"},
                                                                {"battery_level", "42"},
                                                                {"7", "x"},
                                                                {R"("a b")", "true"}}));
    EXPECT_EQ(formats::named_state(dps),
              Json::parse(R"({"work_status":"Running","battery_level":42})"));
}

TEST(DustelctlText, TheKeyIsBlankedInTheArgumentVector) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> blanked;
    };
    const Case cases[] = {
        {{"dustelctl", "status", "--local_code", "0123456789abcdef", "--ip", "h"},
         {"dustelctl", "status", "--local_code", "", "--ip", "h"}},
        {{"dustelctl", "--local_code=0123456789abcdef", "home"},
         {"dustelctl", "--local_code=", "home"}},
        {{"dustelctl", "--local_codex", "k", "--local_code"},
         {"dustelctl", "--local_codex", "k", "--local_code"}},
        // Abbreviated, as the parser takes it.
        {{"dustelctl", "--loc", "0123456789abcdef", "status"},
         {"dustelctl", "--loc", "", "status"}},
        {{"dustelctl", "status", "--l=0123456789abcdef"}, {"dustelctl", "status", "--l="}},
        // A value that looks like an option is a value all the same.
        {{"dustelctl", "--local_c", "--json", "--json"}, {"dustelctl", "--local_c", "", "--json"}},
        // What follows another option's name is that option's value.
        {{"dustelctl", "-c", "--loc", "--socket", "--loc"},
         {"dustelctl", "-c", "--loc", "--socket", "--loc"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1]);
        std::vector<std::string> storage = c.args;
        std::vector<char*> argv;
        for (auto& arg : storage) argv.push_back(arg.data());
        ctl::blank_local_code(static_cast<int>(argv.size()), argv.data());
        for (std::size_t i = 0; i < argv.size(); ++i) {
            // The text keeps its length, as the process listing does, with every byte zero.
            EXPECT_EQ(storage[i].size(), c.args[i].size());
            EXPECT_EQ(std::string(argv[i]), c.blanked[i]);
        }
    }
}

// dustel takes any unambiguous abbreviation of a long option, and so does dustelctl.
TEST(DustelctlInvocation, LongOptionsMayBeAbbreviatedWhereUnambiguous) {
    const std::string key(KEY);
    struct Case {
        std::vector<std::string> args;
        std::string device_id, ip, local_code, socket;
        bool json = false, direct = false;
        int seconds = 6;
    };
    const Case cases[] = {
        {{"--loc", key, "--dev", "abc123", "--i", "h", "status"}, "abc123", "h", key, ""},
        {{"status", "--l=" + key, "--device_id=x", "--ip=h"}, "x", "h", key, ""},
        {{"watch", "--js", "--dir", "--so", "/s"}, "", "", "", "/s", true, true},
        {{"scan", "--sec", "3"}, "", "", "", "", false, false, 3},
        // What follows the key's option is the key, whatever it looks like.
        {{"--local_code", "--dev", "status"}, "", "", "--dev", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const auto parsed = ctl::parse_invocation(c.args);
        ASSERT_TRUE(std::holds_alternative<Invocation>(parsed))
            << std::get<program::Exit>(parsed).err;
        const auto& invocation = std::get<Invocation>(parsed);
        EXPECT_EQ(invocation.device_id, c.device_id);
        EXPECT_EQ(invocation.ip, c.ip);
        EXPECT_EQ(invocation.local_code, c.local_code);
        EXPECT_EQ(invocation.socket, c.socket);
        EXPECT_EQ(invocation.json, c.json);
        EXPECT_EQ(invocation.direct, c.direct);
        EXPECT_EQ(invocation.seconds, c.seconds);
    }
}

// A usage error names what is wrong, never the key, however the key was given.
TEST(DustelctlInvocation, UsageErrorsNeverShowTheKey) {
    const std::string key(KEY);
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{"--d", "abc123", "--loc", key, "status"},
         "ambiguous option: --d could match --device_id, --direct"},
        {{"--loc", key, "status", "--s=/x"},
         "ambiguous option: --s could match --socket, --seconds"},
        {{"--loc", key, "stat"},
         "'stat' is not a subcommand; choose one of: scan, status, watch, clean, play, pause, "
         "home, find, mode, speed, move"},
        {{"status", "--lo=" + key, "extra"}, "The following argument was not expected: extra"},
        {{"--local", "-" + key, "stat"}, ""},
        {{"--loc", key}, "A subcommand is required"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        const auto parsed = ctl::parse_invocation(c.args);
        ASSERT_TRUE(std::holds_alternative<program::Exit>(parsed));
        const auto& exit = std::get<program::Exit>(parsed);
        EXPECT_EQ(exit.status, 2);
        if (!c.err.empty()) {
            EXPECT_EQ(exit.err, "dustelctl: error: " + c.err + "\n");
        }
        EXPECT_EQ(exit.err.find(key.substr(1)), std::string::npos) << exit.err;
    }
}

struct Captured {
    std::vector<std::string> out;
    std::vector<std::string> err;

    ctl::Output output() {
        return {[this](std::string_view line) { out.emplace_back(line); },
                [this](std::string_view line) { err.emplace_back(line); },
                {}};
    }
};

Invocation invocation(std::string subcommand, std::string argument = {}) {
    Invocation invocation;
    invocation.subcommand = std::move(subcommand);
    invocation.argument = std::move(argument);
    return invocation;
}

Target target(const std::string& address, std::uint16_t port) {
    Target target{std::string(DEVICE_ID), address, std::string(KEY)};
    target.port = port;
    return target;
}

// The simulated vacuum of a test on the test's own loop, at one of the file's hosts, with the
// protocol client's log captured while it lives. `adjust` changes its options before it starts.
struct SimulatedVacuum {
    explicit SimulatedVacuum(std::uint8_t number,
                             const std::function<void(sim::SimulatorOptions&)>& adjust = {})
        : address(host(number)), sim(io.get_executor(), options(adjust)), port(sim.start()) {}

    const std::string address;
    const LogCapture log;
    asio::io_context io;
    sim::Simulator sim;
    const std::uint16_t port;

  private:
    sim::SimulatorOptions options(const std::function<void(sim::SimulatorOptions&)>& adjust) const {
        auto options = simulator_options(address);
        if (adjust) adjust(options);
        return options;
    }
};

TEST(DustelctlRun, NoAnswerInTimeIsStatusOneWithOneLine) {
    SimulatedVacuum simulated(21,
                              [](sim::SimulatorOptions& options) { options.faults.silent = true; });
    ctl::Timing timing;
    timing.service.reply_timeout = 100ms;
    const std::string where =
        "dustelctl: abc123 at " + simulated.address + ":" + std::to_string(simulated.port);
    struct Case {
        std::string subcommand, argument, err;
    };
    const Case cases[] = {
        {"status", "",
         where + " did not answer the status query within 100 ms; is the local key right?"},
        {"watch", "",
         where + " did not answer the status query within 100 ms; is the local key right?"},
        {"mode", "Spot",
         where + " did not acknowledge mode Spot within 100 ms; is the local key right?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.subcommand);
        Captured captured;
        std::optional<int> status;
        asio::co_spawn(
            simulated.io,
            ctl::async_run(invocation(c.subcommand, c.argument),
                           target(simulated.address, simulated.port), captured.output(), timing),
            [&](std::exception_ptr, int result) { status = result; });
        ASSERT_TRUE(run_until(simulated.io, [&] { return status.has_value(); }));
        EXPECT_EQ(status, 1);
        EXPECT_EQ(captured.err, std::vector<std::string>{c.err});
        // Only watch has said what it is doing before the silence.
        EXPECT_EQ(captured.out.size(), c.subcommand == "watch" ? 1u : 0u);
    }
    EXPECT_TRUE(run_until(simulated.io, [&] { return simulated.sim.open_connections() == 0; }));
    EXPECT_EQ(simulated.log.count_prefix("ERROR:"), 0u);
}

// dustelctl to its end on the test's loop (bounded), with its exit status.
std::optional<int> run_ctl(asio::io_context& io, Invocation invocation, Target target,
                           Captured& captured, ctl::Timing timing = {}) {
    std::optional<int> status;
    asio::co_spawn(
        io, ctl::async_run(std::move(invocation), std::move(target), captured.output(), timing),
        [&](std::exception_ptr, int result) { status = result; });
    run_until(io, [&] { return status.has_value(); });
    return status;
}

// A vacuum that answers a set with a non-zero return code has refused it: whichever way the
// command went, dustelctl fails and says so, and prints no acknowledgement.
TEST(DustelctlRun, RefusedCommandIsAFailureOnEveryPath) {
    struct Case {
        const char* name;
        tuya::ProtocolVersion version;
        bool through_dustel;
        bool json;
        std::uint8_t host;
    };
    const Case cases[] = {
        {"3.3, direct", tuya::VERSION_3_3, false, true, 23},
        {"3.4, direct", tuya::VERSION_3_4, false, false, 24},
        {"3.5, direct", tuya::VERSION_3_5, false, true, 25},
        {"3.3, through dustel", tuya::VERSION_3_3, true, true, 26},
        {"3.5, through dustel", tuya::VERSION_3_5, true, false, 27},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimulatedVacuum simulated(c.host, [&](sim::SimulatorOptions& options) {
            options.version = c.version;
            options.faults.refuse_sets = 1;
        });

        // dustel, holding the vacuum's link and serving its control socket.
        const TemporaryDirectory directory("dustelctl-run");  // only the user's, as /run/dustel is
        std::shared_ptr<Dustel> dustel;
        std::optional<service::VacuumService> service;
        std::optional<control::ControlServer> server;
        Invocation home = invocation("home");
        home.json = c.json;
        if (c.through_dustel) {
            dustel = Dustel::create(simulated.io.get_executor(), std::string(DEVICE_ID),
                                    simulated.address, std::string(KEY), simulated.port,
                                    std::nullopt, c.version);
            run_task(simulated.io, dustel->async_connect());
            service.emplace(dustel);
            server.emplace(*service);
            ASSERT_TRUE(server->open(directory.file("abc123.sock")));
            home.socket = directory.file("abc123.sock");
        } else {
            home.direct = true;
        }
        Target vacuum = target(simulated.address, simulated.port);
        vacuum.version = c.version;
        Captured captured;
        EXPECT_EQ(run_ctl(simulated.io, home, vacuum, captured), 1);
        EXPECT_EQ(captured.out, std::vector<std::string>{});
        const std::string route =
            c.through_dustel ? "via dustel's control socket" : "via a direct connection";
        EXPECT_EQ(captured.err, std::vector<std::string>{
                                    R"(dustelctl: sent home ({"101":true}) to abc123 at )" +
                                    simulated.address + ":" + std::to_string(simulated.port) + " " +
                                    route + "; the vacuum refused the command (return code 1)"});
        EXPECT_EQ(simulated.sim.dps()["101"], false);

        server.reset();
        if (dustel) run_task(simulated.io, dustel->async_disconnect());
        EXPECT_TRUE(run_until(simulated.io, [&] { return simulated.sim.open_connections() == 0; }));
        EXPECT_EQ(simulated.log.count_prefix("ERROR:"), 0u);
    }
}

// The service once through both of dustelctl's ways to the vacuum: every command, sent directly
// and through dustel's control socket, reaches the vacuum as the same set with the same data
// points (on a connection of the run's own, or on dustel's), and is told alike.
TEST(DustelctlRun, EveryCommandSendsTheSameDataPointsDirectAndThroughDustel) {
    SimulatedVacuum simulated(31);
    const TemporaryDirectory directory("dustelctl-run");
    const auto dustel = Dustel::create(simulated.io.get_executor(), std::string(DEVICE_ID),
                                       simulated.address, std::string(KEY), simulated.port);
    run_task(simulated.io, dustel->async_connect());
    service::VacuumService service(dustel);
    control::ControlServer server(service);
    ASSERT_TRUE(server.open(directory.file("abc123.sock")));
    const std::size_t dustels_connection = 0;

    // What the vacuum is to receive, written out apart from the model's table.
    const struct {
        std::string command, argument;
        Json dps;
    } cases[] = {
        {"clean", "", Json::parse(R"({"5":"auto"})")},
        {"play", "", Json::parse(R"({"2":true})")},
        {"pause", "", Json::parse(R"({"2":false})")},
        {"home", "", Json::parse(R"({"101":true})")},
        {"find", "", Json::parse(R"({"103":true})")},
        {"mode", "Edge", Json::parse(R"({"5":"Edge"})")},
        {"speed", "Max", Json::parse(R"({"102":"Max"})")},
        {"move", "left", Json::parse(R"({"3":"left"})")},
    };
    const std::string where =
        "abc123 at " + simulated.address + ":" + std::to_string(simulated.port);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        std::vector<std::string> told;
        for (const bool through_dustel : {false, true}) {
            SCOPED_TRACE(through_dustel ? "through dustel" : "direct");
            Invocation command = invocation(c.command, c.argument);
            if (through_dustel) {
                command.socket = directory.file("abc123.sock");
            } else {
                command.direct = true;
            }
            const std::size_t before = simulated.sim.received().size();
            Captured captured;
            EXPECT_EQ(
                run_ctl(simulated.io, command, target(simulated.address, simulated.port), captured),
                0);
            EXPECT_EQ(captured.err, std::vector<std::string>{});
            ASSERT_EQ(captured.out.size(), 1u);
            told.push_back(captured.out[0]);

            std::vector<const sim::ReceivedFrame*> sets;
            for (std::size_t i = before; i < simulated.sim.received().size(); ++i)
                if (simulated.sim.received()[i].message.command == tuya::Message::SET_COMMAND)
                    sets.push_back(&simulated.sim.received()[i]);
            ASSERT_EQ(sets.size(), 1u);
            EXPECT_EQ(sets[0]->message.payload["dps"], c.dps);
            EXPECT_EQ(sets[0]->connection == dustels_connection, through_dustel);
        }
        const std::string words = c.command + (c.argument.empty() ? "" : " " + c.argument);
        const std::string sent =
            "Sent " + words + " (" + tuya::compact_json(c.dps) + ") to " + where;
        EXPECT_EQ(told, (std::vector<std::string>{
                            sent + " via a direct connection; the vacuum acknowledged it.",
                            sent + " via dustel's control socket; the vacuum acknowledged it."}));
    }
    server.stop();
    run_task(simulated.io, dustel->async_disconnect());
    EXPECT_TRUE(run_until(simulated.io, [&] { return simulated.sim.open_connections() == 0; }));
    EXPECT_EQ(simulated.log.count_prefix("ERROR:"), 0u);
}

// status --json says how current the state is, as dustel's control socket and the page do, on
// either way to the vacuum: "connected" and "last_heard" follow "version". Through a dustel whose
// link is down, the state it holds is printed with connected false, and the run fails.
TEST(DustelctlRun, StatusJsonSaysHowCurrentTheStateIsOnEveryPath) {
    struct Case {
        const char* name;
        bool through_dustel;
        bool dustel_connected;
        int status;
    };
    const Case cases[] = {
        {"direct", false, false, 0},
        {"through a connected dustel", true, true, 0},
        {"through a dustel that lost the vacuum", true, false, 1},
    };
    std::uint8_t number = 33;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimulatedVacuum simulated(number++);
        const TemporaryDirectory directory("dustelctl-run");
        std::shared_ptr<Dustel> dustel;
        std::optional<service::VacuumService> service;
        std::optional<control::ControlServer> server;
        Invocation status = invocation("status");
        status.json = true;
        if (c.through_dustel) {
            dustel = Dustel::create(simulated.io.get_executor(), std::string(DEVICE_ID),
                                    simulated.address, std::string(KEY), simulated.port);
            run_task(simulated.io, dustel->async_connect());
            ASSERT_TRUE(run_until(simulated.io, [&] { return dustel->last_heard().has_value(); }));
            service.emplace(dustel);
            server.emplace(*service);
            ASSERT_TRUE(server->open(directory.file("abc123.sock")));
            status.socket = directory.file("abc123.sock");
            if (!c.dustel_connected) {
                simulated.sim.close_connections();
                ASSERT_TRUE(run_until(simulated.io, [&] { return !dustel->connected(); }));
            }
        } else {
            status.direct = true;
        }
        const auto before = std::chrono::system_clock::now();
        Captured captured;
        EXPECT_EQ(
            run_ctl(simulated.io, status, target(simulated.address, simulated.port), captured),
            c.status);
        const auto after = std::chrono::system_clock::now();
        EXPECT_EQ(captured.err.size(), c.status == 0 ? 0u : 1u);
        ASSERT_EQ(captured.out.size(), 1u);
        const Json printed = Json::parse(captured.out[0]);
        EXPECT_EQ(printed["connected"], c.through_dustel ? c.dustel_connected : true);
        ASSERT_TRUE(printed["last_heard"].is_string()) << captured.out[0];
        const auto heard = formats::parse_utc_timestamp(printed["last_heard"].get<std::string>());
        ASSERT_TRUE(heard.has_value()) << captured.out[0];
        if (c.through_dustel) {
            // dustel's own time of the vacuum's latest frame, not the time of the run.
            EXPECT_EQ(printed["last_heard"], formats::utc_timestamp(*dustel->last_heard()));
        } else {
            EXPECT_GE(*heard, std::chrono::floor<std::chrono::milliseconds>(before));
            EXPECT_LE(*heard, after);
        }
        // In the order the control socket and the page give them, before the data points.
        const std::string& line = captured.out[0];
        EXPECT_LT(line.find(R"("version":)"), line.find(R"("connected":)"));
        EXPECT_LT(line.find(R"("last_heard":)"), line.find(R"("dps":)"));

        server.reset();
        if (dustel) run_task(simulated.io, dustel->async_disconnect());
        EXPECT_TRUE(run_until(simulated.io, [&] { return simulated.sim.open_connections() == 0; }));
    }
}

// TCP connects, and then the session key agreement goes unanswered: the vacuum speaks another
// protocol version than the one the run was given.
TEST(DustelctlRun, VersionMismatchSaysTheAgreementWentUnanswered) {
    struct Case {
        const char* name;
        tuya::ProtocolVersion vacuum, given;
        std::uint8_t host;
    };
    const Case cases[] = {
        {"3.3 vacuum, 3.4 given", tuya::VERSION_3_3, tuya::VERSION_3_4, 28},
        {"3.4 vacuum, 3.5 given", tuya::VERSION_3_4, tuya::VERSION_3_5, 29},
        {"3.5 vacuum, 3.4 given", tuya::VERSION_3_5, tuya::VERSION_3_4, 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimulatedVacuum simulated(
            c.host, [&](sim::SimulatorOptions& options) { options.version = c.vacuum; });
        Target vacuum = target(simulated.address, simulated.port);
        vacuum.version = c.given;
        ctl::Timing timing;
        timing.connect_timeout = 200ms;
        Captured captured;
        EXPECT_EQ(run_ctl(simulated.io, invocation("status"), vacuum, captured, timing), 1);
        EXPECT_EQ(captured.out, std::vector<std::string>{});
        EXPECT_EQ(captured.err,
                  std::vector<std::string>{
                      "dustelctl: cannot connect to abc123 at " + simulated.address + ":" +
                      std::to_string(simulated.port) +
                      ": no answer to the session-key agreement within 200 ms; does the vacuum "
                      "speak protocol " +
                      c.given.text() + " (`version` in the credentials file)?"});
        EXPECT_TRUE(run_until(simulated.io, [&] { return simulated.sim.open_connections() == 0; }));
    }
}

TEST(DustelctlRun, WatchReconnectsWithGrowingPausesAndStopsOnSigint) {
    const std::string address = host(22);
    LogCapture log;
    asio::io_context io;
    auto options = simulator_options(address);
    std::optional<sim::Simulator> sim;
    sim.emplace(io.get_executor(), options);
    const auto port = sim->start();
    ctl::Timing timing;
    // The link keeper's pauses, without their jitter: 50 ms doubling to 100 ms.
    timing.backoff = {50ms, 100ms, 60'000ms, 0.0};
    Captured captured;
    std::optional<int> status;
    asio::co_spawn(
        io, ctl::async_run(invocation("watch"), target(address, port), captured.output(), timing),
        [&](std::exception_ptr, int result) { status = result; });
    // The header, then the whole state from the status reply.
    ASSERT_TRUE(run_until(io, [&] { return captured.out.size() == 2; }));

    // The vacuum goes away: the keeper's first two attempts fail, the second pause at its
    // bound.
    sim.reset();
    ASSERT_TRUE(run_until(io, [&] { return captured.err.size() == 3; }));
    const std::string where = "abc123 at " + address + ":" + std::to_string(port);
    EXPECT_EQ(captured.err,
              (std::vector<std::string>{
                  "dustelctl: lost the connection to " + where + "; reconnecting in 50 ms",
                  "dustelctl: reconnecting to " + where +
                      " failed: Connection refused; next attempt in 100 ms",
                  "dustelctl: reconnecting to " + where +
                      " failed: Connection refused; next attempt in 100 ms"}));

    // It comes back on the same port: watch says so and prints the whole state again.
    options.port = port;
    sim.emplace(io.get_executor(), options);
    sim->start();
    ASSERT_TRUE(run_until(io, [&] { return captured.out.size() == 3; }));
    EXPECT_EQ(captured.err.back(), "dustelctl: reconnected to " + where);
    EXPECT_EQ(captured.out[2].substr(24), captured.out[1].substr(24));
    sim->push_report(Json::parse(R"({"104":42})"));
    ASSERT_TRUE(run_until(io, [&] { return captured.out.size() == 4; }));
    EXPECT_EQ(captured.out[3].substr(24), " battery_level: 42");

    // watch's own signal set is installed: the signal stops it instead of the test.
    std::raise(SIGINT);
    ASSERT_TRUE(run_until(io, [&] { return status.has_value(); }));
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(run_until(io, [&] { return sim->open_connections() == 0; }));
    EXPECT_EQ(log.count_prefix("ERROR:"), 0u);
}

// The keeper asks for the whole state now and then to find a link gone quiet; watch prints of
// its answers only what they show changed, so an idle vacuum adds no lines.
TEST(DustelctlRun, WatchPrintsNoLineForTheKeepersStatusQueriesWhenNothingChanged) {
    SimulatedVacuum simulated(32);
    ctl::Timing timing;
    timing.refresh_interval = 20ms;
    Captured captured;
    std::optional<int> status;
    asio::co_spawn(simulated.io,
                   ctl::async_run(invocation("watch"), target(simulated.address, simulated.port),
                                  captured.output(), timing),
                   [&](std::exception_ptr, int result) { status = result; });
    const auto queries = [&] {
        std::size_t n = 0;
        for (const auto& frame : simulated.sim.received())
            n += frame.message.command == tuya::Message::GET_COMMAND;
        return n;
    };
    // The header and the whole state, then three of the keeper's queries answered.
    ASSERT_TRUE(
        run_until(simulated.io, [&] { return captured.out.size() == 2 && queries() >= 4; }));
    ASSERT_TRUE(run_until(simulated.io, [&] { return queries() >= 6; }));
    EXPECT_EQ(captured.out.size(), 2u);
    // A report is printed as ever, and the answers after it, which repeat it, are not.
    simulated.sim.push_report(Json::parse(R"({"104":42})"));
    ASSERT_TRUE(run_until(simulated.io, [&] { return captured.out.size() == 3; }));
    EXPECT_EQ(captured.out[2].substr(24), " battery_level: 42");
    const std::size_t after_report = queries();
    ASSERT_TRUE(run_until(simulated.io, [&] { return queries() >= after_report + 2; }));
    EXPECT_EQ(captured.out.size(), 3u);
    EXPECT_EQ(captured.err, std::vector<std::string>{});

    std::raise(SIGINT);
    ASSERT_TRUE(run_until(simulated.io, [&] { return status.has_value(); }));
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(run_until(simulated.io, [&] { return simulated.sim.open_connections() == 0; }));
    EXPECT_EQ(simulated.log.count_prefix("ERROR:"), 0u);
}

}  // namespace
}  // namespace dustel::test
