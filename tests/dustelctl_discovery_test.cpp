// dustelctl finding devices by their announcements, and the vacuum's status over protocol 3.5.
// scan and --ip auto listen on the fixed discovery ports of every address, so each of their
// tests runs in a forked child alone in a network namespace of its own, where the simulated
// vacuums announce themselves every second; the 20 s window of --ip auto is shortened
// in-process. Addresses from the dustelctl_discovery block.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ctl/run.hpp"
#include "ctl/scan.hpp"
#include "sim/simulator.hpp"
#include "support/child_process.hpp"
#include "support/dustelctl_run.hpp"
#include "support/log_capture.hpp"
#include "support/loop_helpers.hpp"
#include "support/loopback.hpp"
#include "support/network_namespace.hpp"
#include "support/pseudo_terminal.hpp"
#include "support/sim_program.hpp"
#include "support/simulator_options.hpp"
#include "support/temporary_directory.hpp"
#include "support/test_vectors.hpp"
#include "tuya/codec/discovery.hpp"
#include "tuya/codec/literal.hpp"

namespace dustel::test {
namespace {

using namespace std::chrono_literals;
using ::testing::UnorderedElementsAre;

// Runs scan, status and watch against simulated vacuums and compares output, exit status and often
// duration. Some tests run dustelctl as a command, which shows its real output and timing; others
// spawn ctl::async_scan or ctl::async_run on an io_context of their own, with shorter timings and
// with the output lines collected in vectors. Where discovery is involved, the body runs through
// alone() inside EXPECT_EXIT, so its success reaches the parent as exit code 0, and the test is
// skipped where namespaces cannot be made. Vacuums must be announcing, or a port must be taken,
// before the command under test needs them.
std::string discovery_host(std::uint8_t number) {
    return loopback(Block::dustelctl_discovery, number);
}

// Where the simulated vacuums announce themselves. dustelctl listens on every address of the
// namespace, so any of them reaches it; none is where a vacuum listens for probes.
const std::string ANNOUNCE_TO = discovery_host(9);

// scan's table, with the rows of the two announcing vacuums of the namespace tests.
const std::string SCAN_HEADER =
    "ID                     ADDRESS         VERSION PRODUCT KEY        ENCRYPTED";
// Padded to columns of 22, 15, 7 and 18 characters with a space between them. The address is
// discovery_host(1), so a test that expects this row must start its vacuum there.
const std::string SCAN_ROW_33 =
    "vacuum33               127.0.16.1      3.3     dustelsim          yes";
// The same layout for a vacuum at discovery_host(2).
const std::string SCAN_ROW_35 =
    "vacuum35               127.0.16.2      3.5     dustelsim          yes";

// A newline at the end of the text adds no empty line: "a\nb\n" gives a and b, and empty text
// gives no lines at all.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) out.push_back(line);
    return out;
}

// dustel-sim's options for a vacuum that announces itself every second.
std::vector<std::string> announcing(const std::string& device_id, const std::string& version) {
    // The last value is the interval in seconds. At one announcement a second, a 2 s scan hears
    // every vacuum at least once.
    return {"--device_id", device_id, "--protocol",           version, "--broadcast",
            ANNOUNCE_TO,   "--quiet", "--broadcast_interval", "1"};
}

// Three scans in one namespace: one before any vacuum runs, then the table and the JSON form with
// two vacuums announcing. The simulators are started after the first scan, since that one must
// hear nothing.
TEST(DustelctlScan, ListsEachDeviceHeardOnceInBothFormsForItsSeconds) {
    if (!can_make_network_namespaces()) GTEST_SKIP() << "needs root for a network namespace";
    // The parent sees just the child's exit status, which must be 0; the empty pattern accepts
    // whatever the child wrote to stderr.
    EXPECT_EXIT(alone([] {
                    // Nobody announces yet: an empty table, after the whole window all the same.
                    const Ran quiet = run_dustelctl({"scan", "--seconds", "1"});
                    EXPECT_EQ(quiet.status, 0);
                    EXPECT_EQ(quiet.out, SCAN_HEADER + "\n0 devices heard in 1 s.\n");
                    EXPECT_EQ(quiet.err, "");
                    // The lower bound shows that the window is kept to its end, the upper one
                    // leaves 2 s for starting and ending the program.
                    EXPECT_GE(quiet.took, 1s);
                    EXPECT_LT(quiet.took, 3s);

                    // Both simulators live to the end of the lambda and so serve the table scan
                    // and the JSON scan.
                    SimProgram sim33(discovery_host(1), announcing("vacuum33", "3.3"));
                    SimProgram sim35(discovery_host(2), announcing("vacuum35", "3.5"));

                    // Each announces twice or so in the window, and is listed once, in the
                    // order heard.
                    const Ran table = run_dustelctl({"scan", "--seconds", "2"});
                    EXPECT_EQ(table.status, 0);
                    EXPECT_EQ(table.err, "");
                    const auto rows = lines(table.out);
                    // Header, two devices and the count. It is an ASSERT because the iterator
                    // arithmetic below needs at least two rows to be valid.
                    ASSERT_EQ(rows.size(), 4u) << table.out;
                    EXPECT_EQ(rows.front(), SCAN_HEADER);
                    // Compared without order, as either vacuum may be the first to announce after
                    // the scan begins.
                    EXPECT_THAT(std::vector(rows.begin() + 1, rows.end() - 1),
                                UnorderedElementsAre(SCAN_ROW_33, SCAN_ROW_35));
                    EXPECT_EQ(rows.back(), "2 devices heard in 2 s.");
                    EXPECT_GE(table.took, 2s);
                    EXPECT_LT(table.took, 4s);

                    // JSON lines only: no header, no count.
                    const Ran json = run_dustelctl({"scan", "--json", "--seconds", "2"});
                    EXPECT_EQ(json.status, 0);
                    EXPECT_EQ(json.err, "");
                    // Exactly two lines may be present, so a header, a count or a repeated device
                    // would fail here.
                    EXPECT_THAT(lines(json.out),
                                UnorderedElementsAre(
                                    R"({"id":"vacuum33","ip":"127.0.16.1","version":"3.3",)"
                                    R"("product_key":"dustelsim","encrypted":true})",
                                    R"({"id":"vacuum35","ip":"127.0.16.2","version":"3.5",)"
                                    R"("product_key":"dustelsim","encrypted":true})"));
                    // JSON output does not shorten the window either.
                    EXPECT_GE(json.took, 2s);
                    EXPECT_LT(json.took, 4s);
                }),
                ::testing::ExitedWithCode(0), "");
}

// Anyone on the network can announce anything. The table shows what an announcement holds with
// its control characters escaped, and JSON has every character outside printable ASCII as a \u
// escape, so that no escape sequence reaches a terminal; an announcement that gives another
// address than the one it came from is not listed at all. Rows and lines from Python: for each
// text repr() without its quotes, laid out as '{:<22} {:<15} {:<7} {:<18} {}'.format(...), and
// json.dumps(..., separators=(',', ':')).
TEST(DustelctlScan, ForgedAnnouncementsAreShownEscapedOrNotAtAll) {
    if (!can_make_network_namespaces()) GTEST_SKIP() << "needs root for a network namespace";
    EXPECT_EXIT(
        alone([] {
            struct Case {
                const char* what;
                // The first four go into the announcement as they stand; from is the address its
                // datagram is sent from.
                std::string id, ip, version, product_key, from;
                std::string row, json;  // both empty: not listed
            };
            // The escaped text is what counts for the column width. The first id becomes 4 + 8 + 4
            // + 3 = 19 characters, so 3 spaces of padding and the separator follow it. The escaped
            // version has 10 characters, more than its column's 7, and pushes the rest of its row
            // to the right.
            const Case cases[] = {
                {"a terminal title in the id", "\x1b]0;owned\x07vac", discovery_host(11), "3.3",
                 "key", discovery_host(11),
                 R"(\x1b]0;owned\x07vac    127.0.16.11     3.3     key                yes)",
                 R"({"id":"\u001b]0;owned\u0007vac","ip":"127.0.16.11","version":"3.3",)"
                 R"("product_key":"key","encrypted":true})"},
                {"a screen clear in the version", "vacuum12", discovery_host(12), "3.3\x1b[2J",
                 "key", discovery_host(12),
                 R"(vacuum12               127.0.16.12     3.3\x1b[2J key                yes)",
                 R"({"id":"vacuum12","ip":"127.0.16.12","version":"3.3\u001b[2J",)"
                 R"("product_key":"key","encrypted":true})"},
                {"a C1 CSI and a right-to-left override in the product key", "vacuum13",
                 discovery_host(13), "3.5",
                 "\xc2\x9b"
                 "31m\xe2\x80\xae"
                 "yek",
                 discovery_host(13),
                 R"(vacuum13               127.0.16.13     3.5     \x9b31m\u202eyek   yes)",
                 R"({"id":"vacuum13","ip":"127.0.16.13","version":"3.5",)"
                 R"("product_key":"\u009b31m\u202eyek","encrypted":true})"},
                {"a backslash, so that an escape is told from its text", "vac\\x1b",
                 discovery_host(14), "3.4", "key", discovery_host(14),
                 R"(vac\\x1b               127.0.16.14     3.4     key                yes)",
                 R"({"id":"vac\\x1b","ip":"127.0.16.14","version":"3.4",)"
                 R"("product_key":"key","encrypted":true})"},
                {"another address than its own", "vacuum15", discovery_host(16), "3.3", "key",
                 discovery_host(15), "", ""},
                {"a host name", "vacuum17", "vacuum.example", "3.3", "key", discovery_host(17), "",
                 ""},
                {"an escape sequence in the address", "vacuum18", "\x1b[31m" + discovery_host(18),
                 "3.3", "key", discovery_host(18), "", ""},
            };
            // The same datagrams are sent for both forms, each time to a new scan with its own
            // loop and output.
            for (const bool json : {false, true}) {
                SCOPED_TRACE(json ? "JSON" : "table");
                asio::io_context io;
                ctl::ScanOptions options;
                options.window = 1s;
                options.json = json;
                // No probe address: the forged datagrams are sent unasked.
                options.discovery.probe_address.clear();
                std::vector<std::string> out;
                std::vector<std::string> err;
                // Collects whole lines for both streams. The third member stays empty, so what is
                // collected is what the scan passes to these two callbacks.
                const ctl::Output output{[&](std::string_view line) { out.emplace_back(line); },
                                         [&](std::string_view line) { err.emplace_back(line); },
                                         {}};
                std::optional<int> status;
                asio::co_spawn(io, ctl::async_scan(options, output),
                               [&](std::exception_ptr, int result) { status = result; });
                // The scan has to be listening before the first datagram is sent; nothing is sent
                // twice.
                run_for(io, 50ms);  // bound
                for (const auto& c : cases) {
                    // The version here is just text in the payload. The datagram itself is built
                    // in the 3.3 form for every case, which is why a row can show 3.5, or a
                    // version with an escape sequence, and still arrive on port 6667.
                    const tuya::Json fields{{"ip", c.ip},
                                            {"gwId", c.id},
                                            {"encrypt", true},
                                            {"productKey", c.product_key},
                                            {"version", c.version}};
                    // A new socket for each case, as the source address changes with it and is
                    // what decides whether the announcement is listed.
                    asio::ip::udp::socket forger(io);
                    forger.open(asio::ip::udp::v4());
                    forger.bind(asio::ip::udp::endpoint(asio::ip::make_address(c.from), 0));
                    // One port for all cases, whatever version they claim; the order of the
                    // expected lines depends on it.
                    forger.send_to(
                        asio::buffer(tuya::announcement_datagram("3.3", fields)),
                        asio::ip::udp::endpoint(asio::ip::make_address(ANNOUNCE_TO), 6667));
                }
                // Until here the datagrams wait in the scan's socket; now the loop runs until the
                // 1 s window is over.
                ASSERT_TRUE(run_until(
                    io, [&] { return status.has_value(); }, 3s));
                EXPECT_EQ(status, 0);
                EXPECT_EQ(err, std::vector<std::string>{});
                // One port's datagrams are read in the order sent.
                std::vector<std::string> expected;
                // The header and the count belong to the table; with JSON the expected lines are
                // the devices alone.
                if (!json) expected.push_back(SCAN_HEADER);
                for (const auto& c : cases) {
                    const std::string& line = json ? c.json : c.row;
                    // Cases that must not be listed have an empty row and empty JSON and add
                    // nothing.
                    if (!line.empty()) expected.push_back(line);
                }
                // Seven announcements less the three whose address is not the one they came from.
                if (!json) expected.push_back("4 devices heard in 1 s.");
                EXPECT_EQ(out, expected);
            }
        }),
        ::testing::ExitedWithCode(0), "");
}

// On a terminal the countdown is a line rewritten in place, ending in no newline; every other
// line clears it first, so the screen shows the lines a pipe gets and nothing of the countdown.
TEST(DustelctlScan, CountdownOnATerminalGivesWayToEveryOtherLine) {
    if (!can_make_network_namespaces()) GTEST_SKIP() << "needs root for a network namespace";
    EXPECT_EXIT(
        alone([] {
            struct Case {
                const char* what;
                // What is set up before the scan: a vacuum that announces itself, or a socket that
                // holds one of the discovery ports.
                bool vacuum, port_taken;
                int status;
                // What the screen shows at the end. The last, empty entry is the line left after
                // the final newline; text remaining from the countdown would show up there or in
                // the lines above.
                std::vector<std::string> screen;
            };
            const Case cases[] = {
                {"nothing heard", false, false, 0, {SCAN_HEADER, "0 devices heard in 2 s.", ""}},
                {"a vacuum heard",
                 true,
                 false,
                 0,
                 {SCAN_HEADER, SCAN_ROW_33, "1 device heard in 2 s.", ""}},
                {"a port taken",
                 false,
                 true,
                 1,
                 {SCAN_HEADER,
                  "dustelctl: cannot listen for announcements: bind: Address already in use", ""}},
            };
            for (const auto& c : cases) {
                SCOPED_TRACE(c.what);
                // Optional and local to the loop body, so a vacuum runs just for the case that
                // wants it and is gone before the next one.
                std::optional<SimProgram> sim;
                if (c.vacuum) sim.emplace(discovery_host(1), announcing("vacuum33", "3.3"));
                asio::io_context io;
                // Declared outside the if so that the port stays taken while the scan runs. It is
                // bound on one address, which is enough to make a bind of that port on every
                // address fail.
                std::optional<asio::ip::udp::socket> taken;
                // Bound without address reuse, this port can be shared by nobody.
                if (c.port_taken)
                    taken.emplace(io, asio::ip::udp::endpoint(
                                          asio::ip::make_address(discovery_host(5)), 6667));
                const TerminalRun run = run_on_terminal({DUSTELCTL, "scan", "--seconds", "2"}, 10s);
                EXPECT_EQ(run.status, c.status);
                // Compares the screen after its control sequences have taken effect; on failure
                // the raw output is printed with those sequences made readable.
                EXPECT_EQ(screen_lines(run.output), c.screen) << tuya::literal_text(run.output);
                // The terminal's way was taken: the countdown was there.
                EXPECT_NE(run.output.find("listening for devices, 2 s left"), std::string::npos)
                    << tuya::literal_text(run.output);
            }
        }),
        ::testing::ExitedWithCode(0), "");
}

// Both vacuums announce at once, so each search has to pick its own device by id. The version must
// come from the announcement: vacuum35 could not be spoken to with the default 3.3.
TEST(DustelctlAuto, StatusFindsEachVacuumByItsAnnouncementAndSpeaksItsVersion) {
    if (!can_make_network_namespaces()) GTEST_SKIP() << "needs root for a network namespace";
    EXPECT_EXIT(alone([] {
                    SimProgram sim33(discovery_host(1), announcing("vacuum33", "3.3"));
                    SimProgram sim35(discovery_host(2), announcing("vacuum35", "3.5"));
                    struct Case {
                        std::string id, address, version;
                    };
                    // The credentials give no version, which means 3.3: the announcement's wins.
                    const Case cases[] = {{"vacuum33", discovery_host(1), "3.3"},
                                          {"vacuum35", discovery_host(2), "3.5"}};
                    for (const auto& c : cases) {
                        SCOPED_TRACE(c.id);
                        // The address is the word auto and no version is given, so both must be
                        // learned from the announcement.
                        const std::vector<std::string> credentials{
                            "--device_id", c.id, "--ip", "auto", "--local_code", std::string(KEY)};
                        std::vector<std::string> words{"status"};
                        words.insert(words.end(), credentials.begin(), credentials.end());
                        const Ran text = run_dustelctl(words);
                        EXPECT_EQ(text.status, 0);
                        EXPECT_EQ(text.err, "");
                        // The address and the version printed are the ones announced, and the
                        // state below them shows that the connection in that version worked.
                        EXPECT_EQ(text.out, "Vacuum " + c.id + " at " + c.address +
                                                ":6668, protocol " + c.version +
                                                ", via a direct connection:\n" + SIM_STATE_TEXT);
                        // It connects as soon as it hears the vacuum, not at the end of the window.
                        EXPECT_LT(text.took, 5s);

                        // Added to the same words, so the second run differs from the first in its
                        // output form alone and does its own search.
                        words.push_back("--json");
                        const Ran json = run_dustelctl(words);
                        EXPECT_EQ(json.status, 0);
                        EXPECT_EQ(json.err, "");
                        // The time in last_heard differs from run to run, so it is replaced by the
                        // word TIME before comparing. SIM_STATE_JSON supplies the rest of the
                        // line.
                        EXPECT_EQ(with_time_as_word(json.out),
                                  R"({"id":")" + c.id + R"(","ip":")" + c.address +
                                      R"(","version":")" + c.version +
                                      R"(","connected":true,"last_heard":"TIME",)" +
                                      SIM_STATE_JSON);
                    }
                }),
                ::testing::ExitedWithCode(0), "");
}

// The program listens 20 s for the vacuum; here the same run, in-process, listens 300 ms.
TEST(DustelctlAuto, OnlyTheAnnouncingVacuumIsFoundInTheWindow) {
    if (!can_make_network_namespaces()) GTEST_SKIP() << "needs root for a network namespace";
    EXPECT_EXIT(alone([] {
                    asio::io_context io;
                    sim::SimulatorOptions options = simulator_options(discovery_host(4));
                    options.port = program::DEFAULT_PORT;  // an announcement names no port
                    options.device_id = "announcing";
                    options.broadcast_address = ANNOUNCE_TO;
                    // Several announcements fall into the 300 ms window, so the search does not
                    // depend on when it starts.
                    options.broadcast_interval = 50ms;
                    // Runs on the same io_context as the command, so it announces and answers
                    // while run_until drives the loop.
                    sim::Simulator simulator(io.get_executor(), options);
                    simulator.start();
                    ctl::Timing timing;
                    timing.discovery_window = 300ms;

                    struct Case {
                        std::string device_id;
                        int status;
                        std::vector<std::string> out, err;
                    };
                    // The text reaches the output callback as one entry of several lines without
                    // its final newline, hence the last character cut from SIM_STATE_TEXT.
                    const std::string found = "Vacuum announcing at " + discovery_host(4) +
                                              ":6668, protocol 3.3, via a direct connection:\n" +
                                              SIM_STATE_TEXT.substr(0, SIM_STATE_TEXT.size() - 1);
                    const Case cases[] = {
                        {"announcing", 0, {found}, {}},
                        // Hearing another device is not finding this one.
                        {std::string(DEVICE_ID),
                         1,
                         {},
                         {"dustelctl: abc123 did not announce itself within 300 ms; is it on this "
                          "network?"}},
                    };
                    for (const auto& c : cases) {
                        SCOPED_TRACE(c.device_id);
                        // Made anew for each case, so the count of errors below belongs to that
                        // case alone.
                        const LogCapture log;
                        std::vector<std::string> out;
                        std::vector<std::string> err;
                        const ctl::Output output{
                            [&](std::string_view line) { out.emplace_back(line); },
                            [&](std::string_view line) { err.emplace_back(line); },
                            {}};
                        ctl::Invocation invocation;
                        invocation.subcommand = "status";
                        // AUTO_ADDRESS in place of an address is what makes async_run search for
                        // the device first.
                        const program::Target target{
                            c.device_id, std::string(program::AUTO_ADDRESS), std::string(KEY)};
                        std::optional<int> status;
                        const auto started = std::chrono::steady_clock::now();
                        asio::co_spawn(io, ctl::async_run(invocation, target, output, timing),
                                       [&](std::exception_ptr, int result) { status = result; });
                        ASSERT_TRUE(run_until(
                            io, [&] { return status.has_value(); }, 5s));
                        const auto took = std::chrono::steady_clock::now() - started;
                        EXPECT_EQ(status, c.status);
                        EXPECT_EQ(out, c.out);
                        EXPECT_EQ(err, c.err);
                        EXPECT_EQ(log.count_prefix("ERROR:"), 0u);
                        // A search that fails must have used its whole window; one that succeeds
                        // has no lower bound, as it may end at the first announcement.
                        if (c.status != 0) {
                            EXPECT_GE(took, 300ms);
                        }
                        EXPECT_LT(took, 3s);
                    }
                }),
                ::testing::ExitedWithCode(0), "");
}

// The vacuum that watch found by its announcement moves to another address: after two attempts
// fail where it was, watch listens for it again, follows it, and prints the whole state anew.
TEST(DustelctlAuto, WatchFollowsTheVacuumToTheAddressItNowAnnounces) {
    if (!can_make_network_namespaces()) GTEST_SKIP() << "needs root for a network namespace";
    EXPECT_EXIT(
        alone([] {
            asio::io_context io;
            // Returns a running vacuum through a pointer, so that the test can destroy it at a
            // chosen moment. Device id and key are those of simulator_options whatever the
            // address, so two of them in turn look like one vacuum that moved.
            const auto vacuum_at = [&](const std::string& address) {
                sim::SimulatorOptions options = simulator_options(address);
                options.port = program::DEFAULT_PORT;  // an announcement names no port
                options.broadcast_address = ANNOUNCE_TO;
                options.broadcast_interval = 50ms;
                auto simulator = std::make_unique<sim::Simulator>(io.get_executor(), options);
                simulator->start();
                return simulator;
            };
            auto first = vacuum_at(discovery_host(21));
            ctl::Timing timing;
            timing.discovery_window = 300ms;
            // The first two values appear in the expected messages: 20 ms before the first
            // attempt, then 40 ms, which stays 40 ms after the second failure. Changing them
            // changes that text.
            timing.backoff = {20ms, 40ms, 60'000ms, 0.0};
            // Short, so that the keeper's own status query, awaited below, comes within
            // milliseconds.
            timing.refresh_interval = 10ms;
            const LogCapture log;
            std::vector<std::string> out;
            std::vector<std::string> err;
            const ctl::Output output{[&](std::string_view line) { out.emplace_back(line); },
                                     [&](std::string_view line) { err.emplace_back(line); },
                                     {}};
            ctl::Invocation invocation;
            invocation.subcommand = "watch";
            const program::Target target{std::string(DEVICE_ID), std::string(program::AUTO_ADDRESS),
                                         std::string(KEY)};
            std::optional<int> status;
            asio::co_spawn(io, ctl::async_run(invocation, target, output, timing),
                           [&](std::exception_ptr, int result) { status = result; });
            // Counts the status queries a vacuum has received; the comparison adds 1 for a match
            // and 0 otherwise.
            const auto queries = [&](const sim::Simulator& vacuum) {
                std::size_t n = 0;
                for (const auto& frame : vacuum.received())
                    n += frame.message.command == tuya::Message::GET_COMMAND;
                return n;
            };
            // The header and the whole state, and the keeper at work: its own status query.
            ASSERT_TRUE(run_until(
                io, [&] { return out.size() == 2 && queries(*first) >= 2; }, 5s));
            // Names the address learned from the announcement, which the messages about the lost
            // connection repeat.
            EXPECT_EQ(out[0], "Watching abc123 at " + discovery_host(21) +
                                  ":6668, protocol 3.3, via a direct connection; Ctrl-C to stop.");

            // Destroying the simulator closes its port, so that further attempts there are
            // refused. It comes before the second one starts: the old address must have stopped
            // announcing, or watch could find the vacuum there again.
            first.reset();
            const auto second = vacuum_at(discovery_host(22));
            // The third line is the state printed after reconnecting. Once it is there, the
            // messages about the move are complete and can be compared.
            ASSERT_TRUE(run_until(
                io, [&] { return out.size() == 3; }, 5s));
            const std::string was = "abc123 at " + discovery_host(21) + ":6668";
            // The whole sequence in order: the loss, two refused attempts at the old address, the
            // new announcement, and the connection there. The second failure still names a next
            // attempt, though the search comes before it.
            EXPECT_EQ(err,
                      (std::vector<std::string>{
                          "dustelctl: lost the connection to " + was + "; reconnecting in 20 ms",
                          "dustelctl: reconnecting to " + was +
                              " failed: Connection refused; next attempt in 40 ms",
                          "dustelctl: reconnecting to " + was +
                              " failed: Connection refused; next attempt in 40 ms",
                          "dustelctl: abc123 announced itself at " + discovery_host(22) +
                              "; reconnecting to abc123 at " + discovery_host(22) + ":6668",
                          "dustelctl: reconnected to abc123 at " + discovery_host(22) + ":6668"}));
            // The first 24 characters are left out of the comparison, as they may differ between
            // the two printings; the state after them must be the same.
            EXPECT_EQ(out[2].substr(24), out[1].substr(24));
            // One connection is enough: watch did not connect to the new address and then drop it
            // again.
            EXPECT_EQ(second->connections_accepted(), 1u);

            // Goes to the forked child itself. Watch has to be handling the signal by now, as its
            // default action would end the process and the parent would not see exit code 0.
            std::raise(SIGINT);
            ASSERT_TRUE(run_until(
                io, [&] { return status.has_value(); }, 5s));
            // Stopping by Ctrl-C counts as success, not as an interrupted run.
            EXPECT_EQ(status, 0);
            EXPECT_EQ(log.count_prefix("ERROR:"), 0u);
        }),
        ::testing::ExitedWithCode(0), "");
}

// Both ways into discovery, scan and --ip auto, must report a failed bind in the same way: one
// line on stderr, nothing on stdout and status 1.
TEST(DustelctlDiscovery, PortTakenIsStatusOneWithOneLine) {
    if (!can_make_network_namespaces()) GTEST_SKIP() << "needs root for a network namespace";
    EXPECT_EXIT(alone([] {
                    // Bound without address reuse, this port can be shared by nobody.
                    asio::io_context io;
                    // Held through both runs. It is bound to a single address, which already
                    // conflicts with listening on that port on every address.
                    const asio::ip::udp::socket taken(
                        io,
                        asio::ip::udp::endpoint(asio::ip::make_address(discovery_host(5)), 6667));
                    // The scan is the JSON form because the table form prints its header before
                    // the error, and stdout is expected to be empty here.
                    const std::vector<std::string> cases[] = {
                        {"scan", "--json"},
                        {"status", "--device_id", std::string(DEVICE_ID), "--ip", "auto",
                         "--local_code", std::string(KEY)},
                    };
                    for (const auto& words : cases) {
                        SCOPED_TRACE(words[0]);
                        const Ran ran = run_dustelctl(words);
                        EXPECT_EQ(ran.status, 1);
                        EXPECT_EQ(ran.out, "");
                        // The system's own text for the error is part of the line, so this expects
                        // the wording of the platform's C library.
                        EXPECT_EQ(ran.err,
                                  "dustelctl: cannot listen for announcements: bind: Address "
                                  "already in use\n");
                    }
                }),
                ::testing::ExitedWithCode(0), "");
}

// On loopback, outside any namespace: the credentials file says 3.5, which the vacuum speaks.
TEST(DustelctlSealed, StatusOverProtocol35PrintsTheStateInBothForms) {
    const std::string address = discovery_host(10);
    // Started without --broadcast: the address comes from the credentials file, so no discovery
    // takes part and no namespace is needed.
    SimProgram sim(address, {"--protocol", "3.5"});
    const TemporaryDirectory directory("dustelctl-35");
    // The version line matters: without it dustelctl would assume 3.3 and could not talk to this
    // vacuum.
    const std::string path = directory.write(
        "dustel.conf", "device_id = abc123\nip = " + address +
                           "\nlocal_code = " + std::string(KEY) + "\nversion = 3.5\n");

    // The file is given by the short option here and by the long one below, so both spellings are
    // covered.
    const Ran text = run_dustelctl({"status", "-c", path});
    EXPECT_EQ(text.status, 0);
    EXPECT_EQ(text.err, "");
    EXPECT_EQ(text.out, "Vacuum abc123 at " + address +
                            ":6668, protocol 3.5, via a direct connection:\n" + SIM_STATE_TEXT);

    const Ran json = run_dustelctl({"status", "--json", "--config", path});
    EXPECT_EQ(json.status, 0);
    EXPECT_EQ(json.err, "");
    // Same replacement of the time as above. The id and the address come from the file, and
    // connected shows that the sealed session was really set up.
    EXPECT_EQ(with_time_as_word(json.out), R"({"id":"abc123","ip":")" + address +
                                               R"(","version":"3.5","connected":true,)"
                                               R"("last_heard":"TIME",)" +
                                               SIM_STATE_JSON);
}

}  // namespace
}  // namespace dustel::test
