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
#include "ctl/schedule.hpp"
#include "ctl/schedule_words.hpp"
#include "daemon/control_schedules.hpp"
#include "dustel/dustel.hpp"
#include "formats/named_state.hpp"
#include "formats/state_json.hpp"
#include "formats/value_text.hpp"
#include "sim/simulator.hpp"
#include "support/log_capture.hpp"
#include "support/loop_helpers.hpp"
#include "support/loopback.hpp"
#include "support/schedule_stand_in.hpp"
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

// Hosts are handed out by number: a test that starts a simulator takes one that no other simulator
// in this file uses, so that the tests stay apart even when sockets of an earlier test are still
// closing. Tables with one simulator per row, such as those of the refused commands, need one
// number per row.
std::string ctl_host(std::uint8_t number) {
    return loopback(Block::dustelctl, number);
}

TEST(DustelctlText, ValuesAreBareWordsOrJson) {
    struct Case {
        const char* name;
        Json value;
        std::string text;
    };
    // Text is printed bare where it can be taken for nothing else. It becomes a JSON string when
    // it is empty, would read back as a boolean or a number, or holds a space, a line break or a
    // character beyond ASCII. So the text "100" prints with its quotes and the number 100 without
    // them, and a reader of the output can tell the two apart.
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
    // Ids follow a looser rule than values: "7" stays bare although it reads as a number, and
    // quotes come in for an id with a space in it.
    EXPECT_EQ(formats::id_text("7"), "7");
    EXPECT_EQ(formats::id_text("a b"), R"("a b")");
}

// Data points 15 and 104 have names and come first, with 15 ahead of 104 although the ids compared
// as text would stand the other way round. Then "7" and "a b" follow under their ids, the latter
// quoted as id_text quotes it. The values are the texts of value_text, so the number 42 appears as
// "42".
TEST(DustelctlText, NamedDataPointsFirstThenTheOthersById) {
    const Json dps = Json::parse(R"({"7":"x","104":42,"15":"Running","a b":true})");
    EXPECT_EQ(formats::labelled_values(dps),
              (std::vector<std::pair<std::string, std::string>>{{"work_status", "Running"},
                                                                {"battery_level", "42"},
                                                                {"7", "x"},
                                                                {R"("a b")", "true"}}));
    // In contrast to labelled_values, the ids without a name are left out here, and the values
    // keep their JSON types: 42 remains a number.
    EXPECT_EQ(formats::named_state(dps),
              Json::parse(R"({"work_status":"Running","battery_level":42})"));
}

TEST(DustelctlText, TheKeyIsBlankedInTheArgumentVector) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> blanked;
    };
    // Each row gives the arguments before and after. Both ways of passing a value are covered, as
    // the next argument and after an equals sign, where the option's name stays and just the part
    // after the sign goes. A name that merely begins like the option, --local_codex, is another
    // option and keeps its value, and --local_code as the last argument has nothing after it to
    // blank.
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
        // The blanking writes through the pointers it is given, so it works on a copy and the
        // table's row stays intact for the comparison.
        std::vector<std::string> storage = c.args;
        // The pointers lead into the strings of `storage`, which must not be resized from here on.
        // Unlike the vector that main receives, this one has no null pointer at its end, so the
        // count passed along is the one bound.
        std::vector<char*> argv;
        for (auto& arg : storage) argv.push_back(arg.data());
        ctl::blank_local_code(static_cast<int>(argv.size()), argv.data());
        for (std::size_t i = 0; i < argv.size(); ++i) {
            // The text keeps its length, as the process listing does, with every byte zero.
            EXPECT_EQ(storage[i].size(), c.args[i].size());
            // Building a string from the pointer stops at the first zero byte, while
            // storage[i].size() still counts the whole argument. "--local_code=0123456789abcdef"
            // keeps its 29 characters in storage and reads here as the 13 of "--local_code=".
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
        // The number of seconds expected when a case gives no --seconds.
        int seconds = 6;
    };
    // Fields a row leaves out keep the defaults above, so each row also checks that options not
    // given stay untouched. The abbreviations are as short as the other options allow: --dev and
    // --dir part ways at their second letter, and --sec and --so are told apart where a bare --s
    // would fit several names.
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
        // The parser returns either an Invocation or an Exit. The text after << is evaluated just
        // when the assertion fails, which is when the variant holds the Exit, so std::get does not
        // throw on the good path.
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
    // The key is given in several forms next to different mistakes, before and after the faulty
    // word. Where the expected text is empty, as for the key with a dash in front of it, the
    // wording is left open and the test asks for status 2 and a message without the key.
    const Case cases[] = {
        {{"--d", "abc123", "--loc", key, "status"},
         "ambiguous option: --d could match --device_id, --direct"},
        {{"--loc", key, "status", "--s=/x"},
         "ambiguous option: --s could match --socket, --seconds, --speed"},
        {{"--loc", key, "stat"},
         "'stat' is not a subcommand; choose one of: scan, status, watch, clean, play, pause, "
         "home, find, mode, speed, move, schedule"},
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
        // The search leaves out the key's first character, so it also finds a message that shows
        // the key with its beginning cut off, as could happen when a value starting with a dash is
        // read as a one-letter option and a remainder.
        EXPECT_EQ(exit.err.find(key.substr(1)), std::string::npos) << exit.err;
    }
}

// Collects what a run prints, one entry for each call of the output functions. An entry can hold
// several lines of text: the schedule list arrives as one entry with line breaks inside it.
struct Captured {
    std::vector<std::string> out;
    std::vector<std::string> err;

    // The functions returned hold a pointer to this object, so it has to stay in place until the
    // run that uses them has ended. Copying or moving it afterwards is fine. Each line is copied
    // into a string, since the view is good for the duration of the call alone.
    ctl::Output output() {
        return {[this](std::string_view line) { out.emplace_back(line); },
                [this](std::string_view line) { err.emplace_back(line); },
                {}};
    }
};

// Sets just the subcommand and its argument. A test that needs JSON output, a direct connection or
// a particular control socket sets those fields on the result.
Invocation invocation(std::string subcommand, std::string argument = {}) {
    Invocation invocation;
    invocation.subcommand = std::move(subcommand);
    invocation.argument = std::move(argument);
    return invocation;
}

// Uses the test vectors' device id and key, which the simulated vacuum and dustel are set up with
// as well. The protocol version stays at its default; a test with another version sets it on the
// result.
Target target(const std::string& address, std::uint16_t port) {
    Target target{std::string(DEVICE_ID), address, std::string(KEY)};
    target.port = port;
    return target;
}

// The simulated vacuum of a test on the test's own loop, at one of the file's hosts, with the
// protocol client's log captured while it lives. `adjust` changes its options before it starts.
struct SimulatedVacuum {
    // The simulator is already listening when the constructor returns, and `port` is the port that
    // start() reported. Tests pass it on to target(), and it is part of the messages they expect.
    explicit SimulatedVacuum(std::uint8_t number,
                             const std::function<void(sim::SimulatorOptions&)>& adjust = {})
        : address(ctl_host(number)), sim(io.get_executor(), options(adjust)), port(sim.start()) {}

    // The order of these members matters, because they are initialized in it. The address comes
    // first, as options() reads it; the log capture precedes the simulator, so it sees the start
    // as well; the loop has to exist before the simulator takes its executor, and the port needs a
    // simulator to start. Destruction goes the other way, so the simulator is gone before its
    // loop.
    const std::string address;
    const LogCapture log;
    asio::io_context io;
    sim::Simulator sim;
    const std::uint16_t port;

  private:
    // Runs while the simulator is still being initialized, so it may use the address but neither
    // `sim` nor `port`. The test for an empty `adjust` is needed, since calling an empty
    // std::function throws.
    sim::SimulatorOptions options(const std::function<void(sim::SimulatorOptions&)>& adjust) const {
        auto options = simulator_options(address);
        if (adjust) adjust(options);
        return options;
    }
};

TEST(DustelctlRun, NoAnswerInTimeIsStatusOneWithOneLine) {
    SimulatedVacuum simulated(21,
                              [](sim::SimulatorOptions& options) { options.faults.silent = true; });
    // The reply timeout is cut down to keep the test quick, and the same 100 ms then appears in
    // the error text. Changing the value means changing the expected lines too.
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
    // The three runs follow one another against the same silent simulator. Each gets its own
    // Captured and status, so a line printed by one case cannot count for another.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.subcommand);
        Captured captured;
        std::optional<int> status;
        // The handler fills in `status` when the coroutine ends, so a value in it is the sign that
        // the run is over. The coroutine makes progress just while run_until turns the loop, on
        // which the simulator works too.
        asio::co_spawn(
            simulated.io,
            ctl::async_run(invocation(c.subcommand, c.argument),
                           target(simulated.address, simulated.port), captured.output(), timing),
            [&](std::exception_ptr, int result) { status = result; });
        ASSERT_TRUE(run_until(simulated.io, [&] { return status.has_value(); }));
        EXPECT_EQ(status, 1);
        // Comparing the whole vector asks for exactly one error line, not merely for one that is
        // among others.
        EXPECT_EQ(captured.err, std::vector<std::string>{c.err});
        // Only watch has said what it is doing before the silence.
        EXPECT_EQ(captured.out.size(), c.subcommand == "watch" ? 1u : 0u);
    }
    // The run has ended, but the simulator learns of the closed connection through the loop, so
    // the loop has to go on turning until the count has come down to zero.
    EXPECT_TRUE(run_until(simulated.io, [&] { return simulated.sim.open_connections() == 0; }));
    EXPECT_EQ(simulated.log.count_prefix("ERROR:"), 0u);
}

// dustelctl to its end on the test's loop (bounded), with its exit status.
std::optional<int> run_ctl(asio::io_context& io, Invocation invocation, Target target,
                           Captured& captured, ctl::Timing timing = {}) {
    // Stays empty if the loop's time bound passes before the run ends. An empty optional compares
    // unequal to any exit status a caller expects, so a run that hangs fails the caller's check,
    // and the result of run_until need not be looked at here.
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
    // The rows mix protocol versions, both routes, and text and JSON output, because the refusal
    // has to come out the same in each: status 1, nothing on the output, one error line. Every row
    // starts its own simulator and so has its own host.
    const Case cases[] = {
        {"3.3, direct", tuya::VERSION_3_3, false, true, 23},
        {"3.4, direct", tuya::VERSION_3_4, false, false, 24},
        {"3.5, direct", tuya::VERSION_3_5, false, true, 25},
        {"3.3, through dustel", tuya::VERSION_3_3, true, true, 26},
        {"3.5, through dustel", tuya::VERSION_3_5, true, false, 27},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The lambda is called inside the constructor, so holding `c` by reference is enough.
        SimulatedVacuum simulated(c.host, [&](sim::SimulatorOptions& options) {
            options.version = c.version;
            options.faults.refuse_sets = 1;
        });

        // dustel, holding the vacuum's link and serving its control socket.
        const TemporaryDirectory directory("dustelctl-run");  // only the user's, as /run/dustel is
        // Declared outside the branch so that they live through the run; on a direct row they stay
        // empty. The order is also that of dependence: the service is made from dustel and the
        // server from the service, and destruction goes in reverse.
        std::shared_ptr<Dustel> dustel;
        std::optional<service::VacuumService> service;
        std::optional<control::ControlServer> server;
        Invocation home = invocation("home");
        home.json = c.json;
        if (c.through_dustel) {
            dustel = Dustel::create(simulated.io.get_executor(), std::string(DEVICE_ID),
                                    simulated.address, std::string(KEY), simulated.port,
                                    std::nullopt, c.version);
            // dustel has to hold its link before the run starts, since the command is to travel
            // over that link. The simulator answers on the same loop, which run_task turns until
            // the connection is made.
            run_task(simulated.io, dustel->async_connect());
            service.emplace(dustel);
            server.emplace(*service);
            ASSERT_TRUE(server->open(directory.file("abc123.sock")));
            home.socket = directory.file("abc123.sock");
        } else {
            home.direct = true;
        }
        // Both the simulator and the target get the row's version. Were they to differ, the run
        // would end in a connection error and no set would arrive to be refused.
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
        // The refused set must also leave no trace in the vacuum: home would turn data point 101
        // to true, and it is still false.
        EXPECT_EQ(simulated.sim.dps()["101"], false);

        // The server goes first, as it serves requests through the service and dustel. The
        // disconnect then needs the loop, and after it the simulator has no connection left to
        // wait for.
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
    // The simulator's number for dustel's connection. dustel connects before any of the runs, so
    // its connection is the first; the direct runs open later ones.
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
        // The order of the two routes is that of the two sentences compared after the loop: `told`
        // gets the direct one first.
        for (const bool through_dustel : {false, true}) {
            SCOPED_TRACE(through_dustel ? "through dustel" : "direct");
            Invocation command = invocation(c.command, c.argument);
            if (through_dustel) {
                command.socket = directory.file("abc123.sock");
            } else {
                command.direct = true;
            }
            // The simulator's list of frames grows over the whole test, so each run looks just at
            // what came in after this count.
            const std::size_t before = simulated.sim.received().size();
            Captured captured;
            EXPECT_EQ(
                run_ctl(simulated.io, command, target(simulated.address, simulated.port), captured),
                0);
            EXPECT_EQ(captured.err, std::vector<std::string>{});
            ASSERT_EQ(captured.out.size(), 1u);
            told.push_back(captured.out[0]);

            // The pointers lead into the simulator's list, which could move if it grew. They are
            // used up before the loop is turned again, so nothing is added in the meantime.
            std::vector<const sim::ReceivedFrame*> sets;
            // Frames of other kinds, from the run or from dustel, can arrive in the same stretch,
            // so just the sets are picked out, and there must be exactly one.
            for (std::size_t i = before; i < simulated.sim.received().size(); ++i)
                if (simulated.sim.received()[i].message.command == tuya::Message::SET_COMMAND)
                    sets.push_back(&simulated.sim.received()[i]);
            ASSERT_EQ(sets.size(), 1u);
            EXPECT_EQ(sets[0]->message.payload["dps"], c.dps);
            // Compares two truth values: the set came over connection 0 if and only if the run
            // went through dustel. A run that quietly took the other route would fail here even
            // though the data points were right.
            EXPECT_EQ(sets[0]->connection == dustels_connection, through_dustel);
        }
        const std::string words = c.command + (c.argument.empty() ? "" : " " + c.argument);
        // For clean this gives `Sent clean ({"5":"auto"}) to abc123 at` and the address with its
        // port. The two routes may differ in nothing but the words that follow.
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
    // In the direct row `dustel_connected` has no meaning: there is no dustel, and the run's own
    // connection counts, so true is expected for "connected". The last row has a dustel whose link
    // is lost, which still serves its socket.
    const Case cases[] = {
        {"direct", false, false, 0},
        {"through a connected dustel", true, true, 0},
        {"through a dustel that lost the vacuum", true, false, 1},
    };
    // Counts up by one for each row, so the three rows use hosts 33, 34 and 35.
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
            // Being connected does not by itself mean that a frame has been heard. The test waits
            // for one because the printed time is compared with *last_heard() further down, which
            // must hold a value by then.
            ASSERT_TRUE(run_until(simulated.io, [&] { return dustel->last_heard().has_value(); }));
            service.emplace(dustel);
            server.emplace(*service);
            ASSERT_TRUE(server->open(directory.file("abc123.sock")));
            status.socket = directory.file("abc123.sock");
            if (!c.dustel_connected) {
                // The simulator closes its connections from its side, and the loop runs until
                // dustel has noticed. Without that wait the run could still find dustel connected,
                // and the row would test the wrong thing.
                simulated.sim.close_connections();
                ASSERT_TRUE(run_until(simulated.io, [&] { return !dustel->connected(); }));
            }
        } else {
            status.direct = true;
        }
        // The clock readings on both sides of the run bound the time a direct run may print, as
        // its frames arrive between them.
        const auto before = std::chrono::system_clock::now();
        Captured captured;
        EXPECT_EQ(
            run_ctl(simulated.io, status, target(simulated.address, simulated.port), captured),
            c.status);
        const auto after = std::chrono::system_clock::now();
        EXPECT_EQ(captured.err.size(), c.status == 0 ? 0u : 1u);
        // One entry is expected in the failing row as well: the state dustel holds is printed, and
        // the error line comes in addition.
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
            // The lower bound is cut to whole milliseconds because the printed time may have lost
            // its finer part. With a run begun at 12.3457 s and a frame heard at 12.3459 s, a
            // printed 12.345 lies before the start unless the start is cut to 12.345 as well. The
            // upper bound needs no such care, as cutting makes a time earlier.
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
    // The given version is 3.4 or 3.5 in each row, as the message under test is about a
    // session-key agreement that gets no answer. The vacuum's version is the older one in two rows
    // and the newer one in the third.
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
        // This limit also covers the agreement after TCP has connected, which is why its 200 ms
        // appear in the message.
        timing.connect_timeout = 200ms;
        Captured captured;
        EXPECT_EQ(run_ctl(simulated.io, invocation("status"), vacuum, captured, timing), 1);
        EXPECT_EQ(captured.out, std::vector<std::string>{});
        // The message names the version the run was given, not the vacuum's, because that is what
        // the user can correct.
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
    const std::string address = ctl_host(22);
    LogCapture log;
    asio::io_context io;
    auto options = simulator_options(address);
    // An optional in place of the SimulatedVacuum helper, because this test destroys the simulator
    // and builds it anew on the same loop while the run goes on.
    std::optional<sim::Simulator> sim;
    sim.emplace(io.get_executor(), options);
    const auto port = sim->start();
    ctl::Timing timing;
    // The link keeper's pauses, without their jitter: 50 ms doubling to 100 ms.
    timing.backoff = {50ms, 100ms, 60'000ms, 0.0};
    Captured captured;
    std::optional<int> status;
    // The run stays on the loop in the background for the rest of the test. Each wait below turns
    // the loop until the next line has come, and the test changes the vacuum's side in between.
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
    // The first 24 characters are as wide as a UTC time with milliseconds, such as
    // 2027-03-29T08:00:00.000Z, and belong to the single line. What follows them must be the same
    // state before and after the loss.
    EXPECT_EQ(captured.out[2].substr(24), captured.out[1].substr(24));
    sim->push_report(Json::parse(R"({"104":42})"));
    ASSERT_TRUE(run_until(io, [&] { return captured.out.size() == 4; }));
    EXPECT_EQ(captured.out[3].substr(24), " battery_level: 42");

    // watch's own signal set is installed: the signal stops it instead of the test.
    std::raise(SIGINT);
    ASSERT_TRUE(run_until(io, [&] { return status.has_value(); }));
    EXPECT_EQ(status, 0);
    // The run's connection has to be closed as well when a signal ends it, not just when it ends
    // by itself.
    EXPECT_TRUE(run_until(io, [&] { return sim->open_connections() == 0; }));
    EXPECT_EQ(log.count_prefix("ERROR:"), 0u);
}

// The keeper asks for the whole state now and then to find a link gone quiet; watch prints of
// its answers only what they show changed, so an idle vacuum adds no lines.
TEST(DustelctlRun, WatchPrintsNoLineForTheKeepersStatusQueriesWhenNothingChanged) {
    SimulatedVacuum simulated(32);
    ctl::Timing timing;
    // The keeper's status queries come every 20 ms here, so several of them fall within a short
    // test.
    timing.refresh_interval = 20ms;
    Captured captured;
    std::optional<int> status;
    asio::co_spawn(simulated.io,
                   ctl::async_run(invocation("watch"), target(simulated.address, simulated.port),
                                  captured.output(), timing),
                   [&](std::exception_ptr, int result) { status = result; });
    // Counts the status queries in all that the simulator has received so far. The comparison
    // yields a bool, which adds 1 or 0.
    const auto queries = [&] {
        std::size_t n = 0;
        for (const auto& frame : simulated.sim.received())
            n += frame.message.command == tuya::Message::GET_COMMAND;
        return n;
    };
    // The header and the whole state, then three of the keeper's queries answered.
    ASSERT_TRUE(
        run_until(simulated.io, [&] { return captured.out.size() == 2 && queries() >= 4; }));
    // Two further queries go by, and the number of printed entries must still be the two from the
    // start.
    ASSERT_TRUE(run_until(simulated.io, [&] { return queries() >= 6; }));
    EXPECT_EQ(captured.out.size(), 2u);
    // A report is printed as ever, and the answers after it, which repeat it, are not.
    simulated.sim.push_report(Json::parse(R"({"104":42})"));
    ASSERT_TRUE(run_until(simulated.io, [&] { return captured.out.size() == 3; }));
    EXPECT_EQ(captured.out[2].substr(24), " battery_level: 42");
    // The count is taken after the report was printed. If it stands at 7, the wait ends at 9: the
    // second new query comes an interval after the first, which leaves time for the answer to the
    // first, holding the reported 42, to be printed if it were going to be.
    const std::size_t after_report = queries();
    ASSERT_TRUE(run_until(simulated.io, [&] { return queries() >= after_report + 2; }));
    EXPECT_EQ(captured.out.size(), 3u);
    EXPECT_EQ(captured.err, std::vector<std::string>{});

    // SIGINT may be raised just while watch is running with its signal set installed; by default
    // the signal would end the whole test program.
    std::raise(SIGINT);
    ASSERT_TRUE(run_until(simulated.io, [&] { return status.has_value(); }));
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(run_until(simulated.io, [&] { return simulated.sim.open_connections() == 0; }));
    EXPECT_EQ(simulated.log.count_prefix("ERROR:"), 0u);
}

// ---- dustelctl schedule: dusteld's schedules through its control socket ----

TEST(DustelctlSchedule, DaysAreReadAsTheDaysTheyNameAndShownAsShortAsTheyGo) {
    using Days = std::vector<std::string>;
    // A row either has days, with the text the list shows for them, or has none and names the part
    // at fault. `bad` has a default so that the good rows can leave it out.
    const struct {
        std::string text;
        std::optional<Days> days;  // nothing: a usage error
        std::string shown;         // as the list shows them again
        std::string bad = "";      // the part the error names
    } cases[] = {
        {"mon", Days{"mon"}, "mon"},
        {"mon-fri", Days{"mon", "tue", "wed", "thu", "fri"}, "mon-fri"},
        {"sat,sun", Days{"sat", "sun"}, "sat,sun"},
        {"daily", Days{"mon", "tue", "wed", "thu", "fri", "sat", "sun"}, "daily"},
        {"Daily", Days{"mon", "tue", "wed", "thu", "fri", "sat", "sun"}, "daily"},
        {"mon-sun", Days{"mon", "tue", "wed", "thu", "fri", "sat", "sun"}, "daily"},
        {"MON,Wed-Fri", Days{"mon", "wed", "thu", "fri"}, "mon,wed-fri"},
        {"mon,tue", Days{"mon", "tue"}, "mon,tue"},
        {"mon-wed,sun", Days{"mon", "tue", "wed", "sun"}, "mon-wed,sun"},
        // Over the end of the week, and overlapping parts: each day once, Monday first.
        {"fri-mon", Days{"mon", "fri", "sat", "sun"}, "mon,fri-sun"},
        {"sun-sat", Days{"mon", "tue", "wed", "thu", "fri", "sat", "sun"}, "daily"},
        {"mon-wed,tue-thu,mon", Days{"mon", "tue", "wed", "thu"}, "mon-thu"},
        {"wed-wed", Days{"wed"}, "wed"},
        {"", std::nullopt, "", "''"},
        {"monday", std::nullopt, "", "'monday'"},
        {"mon-fry", std::nullopt, "", "'mon-fry'"},
        {"mon,,tue", std::nullopt, "", "''"},
        {"sat,sun,", std::nullopt, "", "''"},
        {"mon-", std::nullopt, "", "'mon-'"},
        {"-fri", std::nullopt, "", "'-fri'"},
        {"mon-tue-wed", std::nullopt, "", "'mon-tue-wed'"},
        {"daily,mon", std::nullopt, "", "'daily'"},
        {"weekdays", std::nullopt, "", "'weekdays'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("'" + c.text + "'");
        const auto parsed = ctl::parse_days(c.text);
        if (c.days) {
            ASSERT_TRUE(std::holds_alternative<Days>(parsed)) << std::get<std::string>(parsed);
            EXPECT_EQ(std::get<Days>(parsed), *c.days);
            // A range is written from three days in a row upwards: mon,tue stays as two names,
            // while mon, tue and wed become mon-wed. The full week becomes daily. The days run
            // from Monday and a range does not cross the week's end, so fri-mon is shown as
            // mon,fri-sun.
            EXPECT_EQ(ctl::days_text(*c.days), c.shown);
            // What the list shows reads back as the same days.
            EXPECT_EQ(std::get<Days>(ctl::parse_days(c.shown)), *c.days);
        } else {
            ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
            // The message repeats the whole text and then the part that failed. An empty part
            // between or after commas is named as '', a range with a missing or a third end is
            // named whole, and daily is accepted just by itself, so in "daily,mon" it is the part
            // at fault.
            EXPECT_EQ(std::get<std::string>(parsed),
                      "DAYS '" + c.text + "': " + c.bad +
                          " is not a day or a range of days; use mon, tue, wed, thu, fri, sat, "
                          "sun, a range such as mon-fri, days separated by commas, or daily");
        }
    }
}

TEST(DustelctlInvocation, ScheduleSubcommandsTakeTheirValuesOrAreUsageErrors) {
    // Put in front of every case's words, so that a case is judged by its schedule words and not
    // by missing credentials.
    const std::vector<std::string> credentials = {"--device_id", "abc123",       "--ip",
                                                  "h",           "--local_code", std::string(KEY)};
    struct Case {
        std::vector<std::string> args;
        std::string err;  // empty: taken, as `words`
        // Fields not named in a row keep the defaults of ScheduleWords and are compared like the
        // others, so a row such as the plain list also checks that no day, time or mode has
        // slipped in.
        ctl::ScheduleWords words{};
        bool json = false;
    };
    // The time is brought to two digits for the hour, so 9:30 becomes 09:30, while the minutes
    // must be written with two, so 10:5 is an error. Mode, speed and minutes belong to clean, and
    // giving one with home is an error, not a value dropped in silence. --mi is enough for
    // --minutes, but --m also fits --mode.
    const Case cases[] = {
        {{"schedule", "list"}, "", {.what = "list"}},
        {{"schedule", "list", "--json"}, "", {.what = "list"}, true},
        {{"--json", "schedule", "pause"}, "", {.what = "pause"}, true},
        {{"schedule", "resume"}, "", {.what = "resume"}},
        {{"schedule", "remove", "0a1b2c3d"}, "", {.what = "remove", .id = "0a1b2c3d"}},
        {{"schedule", "enable", "x"}, "", {.what = "enable", .id = "x"}},
        {{"schedule", "disable", "x", "--json"}, "", {.what = "disable", .id = "x"}, true},
        {{"schedule", "add", "mon-fri", "10:00"},
         "",
         {.what = "add", .days = {"mon", "tue", "wed", "thu", "fri"}, .time = "10:00"}},
        {{"schedule", "add", "sat,sun", "9:30", "home"},
         "",
         {.what = "add", .days = {"sat", "sun"}, .time = "09:30", .action = "home"}},
        {{"schedule", "add", "daily", "23:59", "clean", "--mode", "Edge", "--speed", "Max",
          "--minutes", "45"},
         "",
         {.what = "add",
          .days = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"},
          .time = "23:59",
          .mode = "Edge",
          .speed = "Max",
          .minutes = 45}},
        // Abbreviated, as every long option may be.
        {{"schedule", "add", "wed", "00:00", "--mi", "1", "--spe=Standard"},
         "",
         {.what = "add", .days = {"wed"}, .time = "00:00", .speed = "Standard", .minutes = 1}},
        {{"schedule", "add", "mon-fry", "10:00"},
         "DAYS 'mon-fry': 'mon-fry' is not a day or a range of days; use mon, tue, wed, thu, fri, "
         "sat, sun, a range such as mon-fri, days separated by commas, or daily"},
        {{"schedule", "add", "mon", "24:00"},
         "TIME '24:00' is not a time of day; use HH:MM, from 00:00 to 23:59"},
        {{"schedule", "add", "mon", "10:5"},
         "TIME '10:5' is not a time of day; use HH:MM, from 00:00 to 23:59"},
        {{"schedule", "add", "mon", "10"},
         "TIME '10' is not a time of day; use HH:MM, from 00:00 to 23:59"},
        {{"schedule", "add", "mon", "10:00", "dance"}, "ACTION: dance not in {clean,home}"},
        {{"schedule", "add", "mon", "10:00", "--mode", "Kitchen"},
         "--mode: 'Kitchen' is not a work mode; choose one of: auto, Nosweep, SmallRoom, Edge, "
         "Spot"},
        {{"schedule", "add", "mon", "10:00", "--speed", "max"},
         "--speed: 'max' is not a clean speed; choose one of: No_suction, Standard, Boost_IQ, Max"},
        {{"schedule", "add", "mon", "10:00", "--minutes", "0"},
         "--minutes: Value 0 not in range 1 to 1440"},
        {{"schedule", "add", "mon", "10:00", "home", "--minutes", "30"},
         "--minutes goes only with clean, not with home"},
        {{"schedule", "add", "mon", "10:00", "home", "--mode", "Edge"},
         "--mode goes only with clean, not with home"},
        {{"schedule", "add", "mon"}, "TIME is required"},
        {{"schedule", "remove"}, "ID is required"},
        {{"schedule"}, "A subcommand is required"},
        {{"schedule", "lst"},
         "'lst' is not a schedule subcommand; choose one of: list, add, remove, enable, "
         "disable, pause, resume"},
        {{"schedule", "list", "--direct"},
         "schedules live in dusteld: --direct does not go with schedule"},
        {{"schedule", "list", "--m", "x"}, "ambiguous option: --m could match --mode, --minutes"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = credentials;
        args.insert(args.end(), c.args.begin(), c.args.end());
        // Made from the case's own words and not from `args`, so the credentials do not appear in
        // the trace of a failure.
        std::string shown;
        for (const auto& arg : c.args) shown += arg + " ";
        SCOPED_TRACE(shown);
        const auto parsed = ctl::parse_invocation(args);
        if (!c.err.empty()) {
            ASSERT_TRUE(std::holds_alternative<program::Exit>(parsed));
            const auto& exit = std::get<program::Exit>(parsed);
            EXPECT_EQ(exit.status, 2);
            EXPECT_EQ(exit.err, "dustelctl: error: " + c.err + "\n");
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<Invocation>(parsed))
            << std::get<program::Exit>(parsed).err;
        const auto& invocation = std::get<Invocation>(parsed);
        EXPECT_EQ(invocation.subcommand, "schedule");
        EXPECT_EQ(invocation.json, c.json);
        // The fields are compared one by one, so a failure names the field that differs.
        const ctl::ScheduleWords& words = invocation.schedule;
        EXPECT_EQ(words.what, c.words.what);
        EXPECT_EQ(words.id, c.words.id);
        EXPECT_EQ(words.days, c.words.days);
        EXPECT_EQ(words.time, c.words.time);
        EXPECT_EQ(words.action, c.words.action);
        EXPECT_EQ(words.mode, c.words.mode);
        EXPECT_EQ(words.speed, c.words.speed);
        EXPECT_EQ(words.minutes, c.words.minutes);
    }
}

// dusteld's control socket, as dusteld serves it: a vacuum service over the simulator for the
// status every run asks first, and the schedules of a scheduler of the test's own.
struct ServingDaemon {
    explicit ServingDaemon(std::uint8_t number, bool with_schedules = true, bool dusteld = true)
        : simulated(number),
          schedules(simulated.io, "2027-03-29T09:59:00+02:00"),
          dustel(Dustel::create(simulated.io.get_executor(), std::string(DEVICE_ID),
                                simulated.address, std::string(KEY), simulated.port)) {
        run_task(simulated.io, dustel->async_connect());
        service.emplace(dustel);
        server.emplace(*service);
        // The handler is registered before the socket opens, so no client can connect and find it
        // lacking.
        if (dusteld)
            daemon::serve_schedules(*server, with_schedules ? schedules.scheduler.get() : nullptr);
        // An exception, because the ASSERT macros return from the function they are in and cannot
        // be used in a constructor.
        if (!server->open(socket)) throw std::runtime_error("the control socket did not open");
    }
    // The server is closed while the service and dustel it relies on still exist. The disconnect
    // needs a running loop, and the members, the loop in `simulated` among them, are destroyed
    // after this body.
    ~ServingDaemon() {
        server.reset();
        run_task(simulated.io, dustel->async_disconnect());
    }

    /// One run of `dustelctl schedule ...` against it: the exit status, its lines in `captured`.
    std::optional<int> run(std::vector<std::string> words, Captured& captured) {
        // The words go through the real parser, as if typed. The ip "h" is there to satisfy it;
        // the run gets the simulator's address from target(), and reaches the schedules by the
        // socket.
        std::vector<std::string> args = {"--device_id", "abc123",       "--ip",
                                         "h",           "--local_code", std::string(KEY),
                                         "--socket",    socket,         "schedule"};
        args.insert(args.end(), words.begin(), words.end());
        auto parsed = ctl::parse_invocation(args);
        // A usage error here is a mistake in the test itself, so it throws and is not handed back
        // as a result of the run.
        if (!std::holds_alternative<Invocation>(parsed))
            throw std::runtime_error(std::get<program::Exit>(parsed).err);
        return run_ctl(simulated.io, std::get<Invocation>(std::move(parsed)),
                       target(simulated.address, simulated.port), captured);
    }

    // The loop inside `simulated` is used by the schedules and by dustel, so it is declared first
    // and destroyed last. `socket` is made from `directory` and has to follow it.
    SimulatedVacuum simulated;
    ScheduleStandIn schedules;
    const TemporaryDirectory directory{"dustelctl-schedule"};
    const std::string socket = directory.file("abc123.sock");
    std::shared_ptr<Dustel> dustel;
    std::optional<service::VacuumService> service;
    std::optional<control::ControlServer> server;
};

TEST(DustelctlSchedule, ListsAndChangesTheSchedulesOfDusteld) {
    ServingDaemon daemon(36);
    // Runs one command, checks its exit status and hands back what it printed. The copy is
    // returned after the run has ended, so no output function still points at the local object.
    const auto run = [&](std::vector<std::string> words, int status = 0) {
        Captured captured;
        EXPECT_EQ(daemon.run(std::move(words), captured), status);
        return captured;
    };

    Captured captured = run({"list"});
    EXPECT_EQ(captured.out,
              std::vector<std::string>{"No schedules (dusteld's time zone is Europe/Berlin)."});
    EXPECT_EQ(captured.err, std::vector<std::string>{});

    captured = run({"add", "mon-fri", "10:00", "--mode", "Edge", "--minutes", "45"});
    ASSERT_EQ(captured.out.size(), 1u);
    // Read from the scheduler itself and not through the socket, so that dustelctl's account is
    // checked against what was really stored.
    const Json view = daemon.schedules.scheduler->view();
    ASSERT_EQ(view["schedules"].size(), 1u);
    // The id is made when the schedule is added, so the test reads it here and builds the expected
    // texts around it.
    const std::string weekdays = view["schedules"][0]["id"];
    EXPECT_EQ(captured.out[0], "Added schedule " + weekdays +
                                   ", mon-fri at 10:00: clean (mode Edge, 45 minutes); next run "
                                   "2027-03-29T10:00:00+02:00.");
    // A speed that was not given is stored as null and not left out. The next run is a minute
    // ahead of the clock, on the same Monday.
    EXPECT_EQ(view["schedules"][0],
              Json::parse(R"({"id":")" + weekdays +
                          R"(","enabled":true,"days":["mon","tue","wed","thu","fri"],)"
                          R"("time":"10:00","action":"clean","mode":"Edge","speed":null,)"
                          R"("minutes":45,"next_run":"2027-03-29T10:00:00+02:00"})"));

    captured = run({"add", "sat,sun", "9:30", "home", "--json"});
    ASSERT_EQ(captured.out.size(), 1u);
    const Json added = Json::parse(captured.out[0]);
    const std::string weekend = added["id"];
    // With --json, add prints the stored schedule just as the scheduler shows it, at the second
    // place after the weekday one.
    EXPECT_EQ(added, daemon.schedules.scheduler->view()["schedules"][1]);
    // From Monday 29 March the first of the two days to come is Saturday 3 April. The time typed
    // as 9:30 has become 09:30.
    EXPECT_EQ(added["next_run"], "2027-04-03T09:30:00+02:00");

    captured = run({"disable", weekend});
    EXPECT_EQ(captured.out, std::vector<std::string>{"Disabled schedule " + weekend + "."});
    captured = run({"list"});
    ASSERT_EQ(captured.out.size(), 1u);
    // The columns line up whatever the ids are.
    const std::string pad(weekdays.size() - 2, ' ');
    // The whole table is one entry with line breaks in it. Values not given show as a dash inside
    // Edge/-/45, home has a single dash for all three, and a disabled schedule has a dash for its
    // next run.
    EXPECT_EQ(captured.out[0],
              "Schedules in dusteld's time zone, Europe/Berlin:\n"
              "  ID" +
                  pad +
                  "  ENABLED  DAYS     TIME   ACTION  MODE/SPEED/MINUTES  NEXT RUN\n"
                  "  " +
                  weekdays +
                  "  yes      mon-fri  10:00  clean   Edge/-/45           "
                  "2027-03-29T10:00:00+02:00\n"
                  "  " +
                  weekend + "  no       sat,sun  09:30  home    -                   -");

    captured = run({"pause"});
    EXPECT_EQ(captured.out,
              std::vector<std::string>{"Paused all schedules: none runs until 'dustelctl schedule "
                                       "resume'."});
    EXPECT_TRUE(daemon.schedules.scheduler->paused());
    captured = run({"list"});
    ASSERT_EQ(captured.out.size(), 1u);
    // The dash before the line break is the empty next run of the last row, so this also checks
    // that the notice comes directly after the table.
    EXPECT_TRUE(captured.out[0].ends_with(
        "-\nAll schedules are paused: none runs until 'dustelctl schedule resume'."))
        << captured.out[0];
    captured = run({"resume", "--json"});
    EXPECT_EQ(captured.out, std::vector<std::string>{R"({"paused":false})"});
    EXPECT_FALSE(daemon.schedules.scheduler->paused());

    captured = run({"enable", weekend});
    EXPECT_EQ(captured.out, std::vector<std::string>{"Enabled schedule " + weekend +
                                                     "; next run 2027-04-03T09:30:00+02:00."});
    // A run's history comes with the list's JSON, as dusteld's page gets it.
    daemon.schedules.advance_to("2027-03-29T10:00:00+02:00");
    captured = run({"list", "--json"});
    ASSERT_EQ(captured.out.size(), 1u);
    EXPECT_EQ(Json::parse(captured.out[0]), daemon.schedules.scheduler->view(true));
    EXPECT_EQ(Json::parse(captured.out[0])["history"].size(), 1u);

    captured = run({"remove", weekdays});
    EXPECT_EQ(captured.out, std::vector<std::string>{"Removed schedule " + weekdays + "."});
    EXPECT_EQ(daemon.schedules.scheduler->view()["schedules"].size(), 1u);

    // What dusteld refuses: an id it does not know, and a schedule it would not store (what the
    // command line lets through, checked again).
    for (const char* what : {"remove", "enable", "disable"}) {
        captured = run({what, weekdays}, 1);
        EXPECT_EQ(captured.out, std::vector<std::string>{});
        EXPECT_EQ(captured.err,
                  std::vector<std::string>{"dustelctl: dusteld on " + daemon.socket +
                                           ": no schedule has the id '" + weekdays + "'"});
    }
    // Filled in by hand because the parser would turn down the speed "Loud" itself and no request
    // would be sent. dusteld's own check then answers, and the run ends with status 2 and the form
    // of a usage error.
    Invocation invalid;
    invalid.subcommand = "schedule";
    invalid.socket = daemon.socket;
    invalid.schedule = {.what = "add", .days = {"mon"}, .time = "10:00", .speed = "Loud"};
    captured = Captured{};
    EXPECT_EQ(run_ctl(daemon.simulated.io, invalid,
                      target(daemon.simulated.address, daemon.simulated.port), captured),
              2);
    EXPECT_EQ(captured.err, std::vector<std::string>{
                                "dustelctl: error: speed: 'Loud' is not a clean speed; choose "
                                "one of: No_suction, Standard, Boost_IQ, Max"});
    EXPECT_EQ(daemon.schedules.scheduler->view()["schedules"].size(), 1u);
    // Nothing of it reached the vacuum.
    EXPECT_EQ(daemon.simulated.sim.dps()["5"], "auto");
}

TEST(DustelctlSchedule, WithoutDusteldOneLineSaysThatSchedulesLiveThere) {
    // No program at all on the socket.
    {
        const TemporaryDirectory directory("dustelctl-schedule");
        asio::io_context io;
        Invocation list;
        list.subcommand = "schedule";
        list.schedule.what = "list";
        // A path in a fresh directory where nothing has been created, so connecting to it fails.
        list.socket = directory.file("abc123.sock");
        Captured captured;
        // No simulator is started on this host in this block, and none is needed: a schedule
        // command depends on the socket, and the run ends there with its one line.
        EXPECT_EQ(run_ctl(io, list, target(ctl_host(37), 6668), captured), 1);
        EXPECT_EQ(captured.err, std::vector<std::string>{"dustelctl: schedules live in dusteld: "
                                                         "no dusteld answers on " +
                                                         list.socket});
        EXPECT_EQ(captured.out, std::vector<std::string>{});
    }
    // dustel, which serves no schedules.
    {
        // The last argument leaves out the schedule requests, so this is a dustel with a working
        // vacuum link and control socket but no schedules. The host can be used again, as the
        // block above bound nothing to it.
        ServingDaemon dustel(37, false, false);
        // The first element spells out its type because the element type of the list cannot be
        // deduced from nested braces alone.
        for (const std::vector<std::string>& words :
             {std::vector<std::string>{"list"}, {"add", "mon", "10:00"}, {"pause"}}) {
            Captured captured;
            EXPECT_EQ(dustel.run(words, captured), 1);
            EXPECT_EQ(captured.err, std::vector<std::string>{
                                        "dustelctl: schedules live in dusteld: the program on " +
                                        dustel.socket + " is dustel, which has none"});
            EXPECT_EQ(captured.out, std::vector<std::string>{});
        }
        EXPECT_TRUE(dustel.schedules.scheduler->view()["schedules"].empty());
    }
    // A dusteld whose schedules could not be read.
    {
        // Here the requests are registered but have no scheduler behind them, so the answer comes
        // from dusteld and is passed on under its name, unlike the line for dustel above.
        ServingDaemon without(38, false);
        Captured captured;
        EXPECT_EQ(without.run({"list"}, captured), 1);
        EXPECT_EQ(captured.err,
                  std::vector<std::string>{"dustelctl: dusteld on " + without.socket +
                                           ": this dusteld runs without schedules; its journal "
                                           "says why"});
    }
}

TEST(DustelctlSchedule, DusteldRefusesRequestsItCannotRead) {
    asio::io_context io;
    ScheduleStandIn schedules(io, "2027-03-29T09:59:00+02:00");
    // One schedule is present from the start, so that a refused request that did change something
    // would show at the end.
    const std::string id = schedules.add(R"({"days":["mon"],"time":"10:00"})");
    // The requests go straight to the function that answers them, without a socket, because
    // dustelctl itself would not send most of these. Which members are allowed depends on "do": an
    // "id" is refused for list. A misspelt "ids" is reported as unknown and not as a missing "id",
    // and an id must be text, so the number 7 counts as none.
    const struct {
        const char* request;
        const char* error;
    } cases[] = {
        {R"({"op":"schedules"})",
         "a schedules request says what to \"do\": list, add, remove, enable, disable, pause or "
         "resume"},
        {R"({"op":"schedules","do":"fly"})",
         "a schedules request cannot 'fly'; it may list, add, remove, enable, disable, pause or "
         "resume"},
        {R"({"op":"schedules","do":"list","id":"x"})",
         "unknown member 'id' in a schedules request"},
        {R"({"op":"schedules","do":"add"})", "an add request carries the \"schedule\" to add"},
        {R"({"op":"schedules","do":"add","schedule":{"days":["mon"]}})", "time: is missing"},
        {R"({"op":"schedules","do":"enable"})",
         "to enable, a schedules request names the schedule's \"id\""},
        {R"({"op":"schedules","do":"remove","id":7})",
         "to remove, a schedules request names the schedule's \"id\""},
        {R"({"op":"schedules","do":"remove","ids":"x"})",
         "unknown member 'ids' in a schedules request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        const Json reply =
            daemon::answer_schedules_request(schedules.scheduler.get(), Json::parse(c.request));
        EXPECT_EQ(formats::reply_error(reply), c.error);
    }
    // The refused add and remove requests have left the one schedule in place, with the id it had.
    EXPECT_EQ(schedules.scheduler->view()["schedules"].size(), 1u);
    EXPECT_EQ(schedules.scheduler->view()["schedules"][0]["id"], id);
}

}  // namespace
}  // namespace dustel::test
