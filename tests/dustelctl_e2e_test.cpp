// The real dustelctl binary against the dustel-sim program, each test on its own address of the
// dustelctl block, hosts 1 to 20: every subcommand with its exit status and output in both forms,
// usage errors, an unreachable vacuum, and the key kept out of output and process listings.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "dustel/version.hpp"
#include "support/child_process.hpp"
#include "support/dustelctl_run.hpp"
#include "support/file_text.hpp"
#include "support/loopback.hpp"
#include "support/sim_program.hpp"
#include "support/temporary_directory.hpp"
#include "support/test_vectors.hpp"

namespace dustel::test {
namespace {

using namespace std::chrono_literals;

// A test that starts a simulated vacuum and one that expects a refused connection must not share a
// number if they can run at the same time. Host 3 has to stay without a listener for the refusal
// cases below.
std::string e2e_host(std::uint8_t number) {
    return loopback(Block::dustelctl, number);
}

// Builds a complete command line: program, subcommand words, then the three credentials. With
// {"mode", "Edge"} the options follow "Edge", so these runs also prove that credentials are
// accepted after the subcommand and its argument. Tests that need missing or unusual credentials
// build their own argument list instead.
std::vector<std::string> ctl_args(const std::string& address, std::vector<std::string> words) {
    std::vector<std::string> args{DUSTELCTL};
    args.insert(args.end(), words.begin(), words.end());
    args.insert(args.end(), {"--device_id", std::string(DEVICE_ID), "--ip", address, "--local_code",
                             std::string(KEY)});
    return args;
}

// "2026-12-16T08:11:43.123Z"
bool utc_timestamp(std::string_view text) {
    // Each 'd' stands for one digit and every other character for itself. "2026-12-16
    // 08:11:43.123Z" fails at index 10, where a space meets the 'T'. Only the shape is checked, so
    // month 99 would pass.
    const std::string_view shape = "dddd-dd-ddTdd:dd:dd.dddZ";
    // Equal lengths keep text[i] in range in the loop below, which indexes both strings by the
    // same counter.
    if (text.size() != shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i]))
                            : text[i] != shape[i])
            return false;
    return true;
}

// Linux separates the arguments in this listing with NUL bytes, so callers search for one argument
// at a time, not for an option and its value joined by a space.
std::string cmdline_of(pid_t pid) {
    return file_text("/proc/" + std::to_string(pid) + "/cmdline");
}

// GoogleTest builds a new fixture for each test, so each one writes its configuration files into
// its own directory object.
class DustelctlFiles : public ::testing::Test {
  protected:
    // Hands back a string that callers pass straight to -c and also expect to find quoted in error
    // messages.
    std::string write(const std::string& name, const std::string& content) {
        return directory_.write(name, content);
    }

    TemporaryDirectory directory_{"dustelctl"};
    // Initialised from directory_, so it must stay declared after it: members are constructed in
    // declaration order.
    const std::filesystem::path dir_ = directory_.path();
};

TEST(Dustelctl, StatusPrintsTheStateByNameInBothForms) {
    const std::string address = e2e_host(1);
    SimProgram sim(address);
    const Ran text = run_to_end(ctl_args(address, {"status"}));
    EXPECT_EQ(text.status, 0);
    // Standard error is compared as well as the status, so a stray warning on a successful run
    // fails the test.
    EXPECT_EQ(text.err, "");
    EXPECT_EQ(text.out, "Vacuum abc123 at " + address +
                            ":6668, protocol 3.3, via a direct connection:\n" + SIM_STATE_TEXT);

    const Ran json = run_to_end(ctl_args(address, {"status", "--json"}));
    EXPECT_EQ(json.status, 0);
    EXPECT_EQ(json.err, "");
    // How current the state is: a direct connection has just heard it.
    EXPECT_EQ(with_time_as_word(json.out),
              R"({"id":"abc123","ip":")" + address +
                  R"(","version":"3.3","connected":true,"last_heard":"TIME",)" + SIM_STATE_JSON);

    // --verbose logs the conversation on standard error, and still not the key (run_to_end()
    // checks).
    const Ran verbose = run_to_end(ctl_args(address, {"status", "-v"}));
    EXPECT_EQ(verbose.status, 0);
    // Verbose output must leave standard output unchanged, so a script reading it gets the same
    // text with or without -v.
    EXPECT_EQ(verbose.out, text.out);
    EXPECT_NE(verbose.err.find("DEBUG:dustel.tuya:Connecting to abc123 (" + address + ":6668)"),
              std::string::npos)
        << verbose.err;
}

TEST(Dustelctl, EachCommandIsSentAndItsAcknowledgementPrintedInBothForms) {
    const std::string address = e2e_host(2);
    SimProgram sim(address);
    // One row drives both output forms. The same value is spelled twice because dustelctl prints
    // JSON and the vacuum's log uses Python notation: {"2":true} against {'2': True}.
    struct Case {
        std::vector<std::string> words;
        std::string dps;       // as printed
        std::string received;  // as the vacuum's log shows it
    };
    // Some commands share a data point and differ only in value: clean and mode both set 5, play
    // and pause both set 2. The expected value therefore matters as much as the number.
    const Case cases[] = {
        {{"clean"}, R"({"5":"auto"})", "{'5': 'auto'}"},
        {{"play"}, R"({"2":true})", "{'2': True}"},
        {{"pause"}, R"({"2":false})", "{'2': False}"},
        {{"home"}, R"({"101":true})", "{'101': True}"},
        {{"find"}, R"({"103":true})", "{'103': True}"},
        {{"mode", "SmallRoom"}, R"({"5":"SmallRoom"})", "{'5': 'SmallRoom'}"},
        {{"speed", "Boost_IQ"}, R"({"102":"Boost_IQ"})", "{'102': 'Boost_IQ'}"},
        {{"move", "backward"}, R"({"3":"backward"})", "{'3': 'backward'}"},
    };
    for (const auto& c : cases) {
        // Rebuilds the command as the text form echoes it: "clean" alone, or "mode SmallRoom" when
        // there is an argument.
        std::string words = c.words[0] + (c.words.size() > 1 ? " " + c.words[1] : "");
        SCOPED_TRACE(words);
        const Ran text = run_to_end(ctl_args(address, c.words));
        EXPECT_EQ(text.status, 0);
        EXPECT_EQ(text.err, "");
        EXPECT_EQ(text.out, "Sent " + words + " (" + c.dps + ") to abc123 at " + address +
                                ":6668 via a direct connection; the "
                                "vacuum acknowledged it.\n");
        // Compares what the vacuum received, not just what dustelctl claims to have sent. The last
        // entry is the one this run added, since the sim lives through all the rows.
        EXPECT_EQ(sim.sets().back(), c.received);

        auto json_words = c.words;
        json_words.push_back("--json");
        const Ran json = run_to_end(ctl_args(address, json_words));
        EXPECT_EQ(json.status, 0);
        EXPECT_EQ(json.err, "");
        // The JSON form names only the subcommand, and its argument shows up in the data points.
        // For mode SmallRoom the head holds "command":"mode","dps":{"5":"SmallRoom"}. The sequence
        // number that follows varies, so the output is matched by its head and its tail.
        const std::string head = R"({"id":"abc123","ip":")" + address +
                                 R"(","version":"3.3","command":")" + c.words[0] + R"(","dps":)" +
                                 c.dps + R"(,"reply":{"command":7,"sequence":)";
        ASSERT_TRUE(json.out.starts_with(head)) << json.out;
        ASSERT_TRUE(json.out.ends_with(",\"payload\":null}}\n")) << json.out;
        // The reply is the vacuum's acknowledgement of this very set.
        const auto sequence = nlohmann::json::parse(json.out)["reply"]["sequence"].dump();
        // Ties the printed reply to the vacuum's log: if the JSON says sequence 5, the log must
        // hold "-> Message(0x7, b'', 5, None)". Command 7 in the JSON is 0x7 there, and the empty
        // payload is printed as null. The log comes from another process, hence the wait of up to
        // 5 seconds.
        const std::string acknowledgement = "-> Message(0x7, b'', " + sequence + ", None)";
        EXPECT_TRUE(
            sim.process.wait_for([&] { return sim.process.err_contains(acknowledgement); }, 5s))
            << sim.process.err();
        EXPECT_EQ(sim.sets().back(), c.received);
    }
}

// The order matters here: both watchers must have printed their first state before play is sent,
// or the change could happen before they listen and never appear as a separate report.
TEST(Dustelctl, WatchPrintsEachReportUntilSigint) {
    const std::string address = e2e_host(5);
    SimProgram sim(address);
    ChildProcess text(ctl_args(address, {"watch"}));
    ChildProcess json(ctl_args(address, {"watch", "--json"}));
    // The first line of each is the whole state, from the status reply.
    ASSERT_TRUE(text.wait_for([&] { return text.out_contains("find_robot: false\n"); }, 10s,
                              {&json, &sim.process}))
        << text.out() << text.err();
    ASSERT_TRUE(json.wait_for([&] { return json.out_contains("\"find_robot\":false}}\n"); }, 10s,
                              {&text, &sim.process}))
        << json.out() << json.err();

    // The key is blanked in the listing, the rest of the command line is not.
    const std::string listed = cmdline_of(text.pid());
    // Finding the option name and the device id proves that the listing was really read; an empty
    // one would pass the check for the key just as well.
    EXPECT_NE(listed.find("--local_code"), std::string::npos);
    EXPECT_NE(listed.find("abc123"), std::string::npos);
    EXPECT_EQ(listed.find(KEY), std::string::npos);

    // Another run sets the vacuum going: the vacuum reports it to both watchers.
    EXPECT_EQ(run_to_end(ctl_args(address, {"play"})).status, 0);
    // A report holds only what changed, here two values, unlike the first line with the whole
    // state. The leading space is the gap after the timestamp, which is left out because it
    // varies.
    const std::string report_text = " work_status: Running, play_pause: true\n";
    const std::string report_json =
        R"(,"dps":{"2":true,"15":"Running"},"state":{"work_status":"Running","play_pause":true}})"
        "\n";
    // One wait covers both watchers, so the searches below can rely on both reports being there.
    ASSERT_TRUE(text.wait_for(
        [&] { return text.out_contains(report_text) && json.out_contains(report_json); }, 10s,
        {&json, &sim.process}))
        << text.out() << json.out();

    const auto text_lines = text.out();
    EXPECT_TRUE(text_lines.starts_with("Watching abc123 at " + address +
                                       ":6668, protocol 3.3, via a direct connection; Ctrl-C to "
                                       "stop.\n"))
        << text_lines;
    const auto report_at = text_lines.find(report_text);
    // The timestamp is 24 characters long and ends right where the matched text begins, so it
    // starts 24 before it.
    EXPECT_TRUE(utc_timestamp(text_lines.substr(report_at - 24, 24))) << text_lines;
    const auto json_at = json.out().find(report_json);
    // The 34 characters before the match are 9 for {"time":", 24 for the timestamp and 1 for its
    // closing quote. The timestamp thus starts 25 before the match. The check comes first because
    // the subtractions are unsigned and would wrap around.
    ASSERT_GE(json_at, 34u);
    EXPECT_EQ(json.out().substr(json_at - 34, 9), R"({"time":")");
    EXPECT_TRUE(utc_timestamp(json.out().substr(json_at - 25, 24))) << json.out();
    // JSON lines only: one object per line, each readable alone.
    std::istringstream lines(json.out());
    // Parsing line by line fails on an object spread over several lines, and the first state line
    // must carry a time too.
    for (std::string line; std::getline(lines, line);)
        EXPECT_TRUE(nlohmann::json::parse(line).contains("time")) << line;

    text.signal(SIGINT);
    json.signal(SIGINT);
    // An interrupt is the normal way to end watch, so it counts as success and not as death by
    // signal.
    EXPECT_EQ(text.wait(), 0);
    EXPECT_EQ(json.wait(), 0);
    EXPECT_EQ(text.err(), "");
    EXPECT_EQ(json.err(), "");
    // The watchers are run directly and not through run_to_end(), so its check for the key has to
    // be repeated here for both streams.
    for (const auto* ctl : {&text, &json}) {
        EXPECT_EQ(ctl->out().find(KEY), std::string::npos);
        EXPECT_EQ(ctl->err().find(KEY), std::string::npos);
    }
}

TEST(Dustelctl, UnreachableVacuumIsStatusOneWithOneLine) {
    const std::string address = e2e_host(3);
    // Nothing listens there.
    const std::string refused = "dustelctl: cannot connect to abc123 at " + address +
                                ":6668: "
                                "Connection refused\n";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // Status 1 covers failures after the command line was accepted. The last row gives a key of 15
    // characters, one short, and gets its own message instead of the refusal. The row with --json
    // first shows that the option may also precede the subcommand, and that errors stay plain text
    // in JSON mode.
    const Case cases[] = {
        {ctl_args(address, {"status"}), refused},
        {ctl_args(address, {"status", "--json"}), refused},
        {ctl_args(address, {"watch"}), refused},
        {ctl_args(address, {"--json", "mode", "Edge"}), refused},
        {{DUSTELCTL, "home", "--device_id", "abc123", "--ip", address, "--local_code",
          "0123456789abcde"},
         "dustelctl: Local key should be a 16-character string\n"},
    };
    for (const auto& c : cases) {
        // args[0] is the program, so the trace shows the next two words; every row has at least
        // three entries.
        SCOPED_TRACE(c.args[1] + " " + c.args[2]);
        const Ran ran = run_to_end(c.args);
        EXPECT_EQ(ran.status, 1);
        EXPECT_EQ(ran.out, "");
        EXPECT_EQ(ran.err, c.err);
    }
}

TEST_F(DustelctlFiles, UsageErrorsAreStatusTwoWithOneLine) {
    const std::string address = e2e_host(4);
    // Complete credentials, to which the files below add one bad line each, so that line is the
    // only thing left to complain about.
    const std::string required =
        "device_id = abc123\nip = " + address + "\nlocal_code = " + std::string(KEY) + "\n";
    const std::string incomplete = write("incomplete.conf", "device_id = abc123\nip = x\n");
    // An ip that is present but empty must be reported as "empty in" the file, while an absent key
    // is reported as "not in" it.
    const std::string empty_ip = write("empty_ip.conf", "device_id=a\nip=\nlocal_code=k\n");
    const std::string bad_version = write("version.conf", required + "version = 3.2\n");
    // 0 and 65536 lie just outside the accepted range of 1 to 65535, and "http" is no number at
    // all.
    const std::string zero_port = write("zero_port.conf", required + "port = 0\n");
    const std::string big_port = write("big_port.conf", required + "port = 65536\n");
    const std::string word_port = write("word_port.conf", required + "port = http\n");
    const std::string absent = (dir_ / "absent.conf").string();
    struct Case {
        std::vector<std::string> args;
        std::string err;  // after "dustelctl: error: "
    };
    // The rows go from bad words, through misplaced arguments, to credentials and file contents.
    // Choices are case-sensitive, so AUTO is refused although auto exists. In the key row the
    // first copy is taken as the option's value and the second is left over, which is the one the
    // message must replace. A single credential on the command line is enough to keep the default
    // file from being read.
    const Case cases[] = {
        {{"mode", "sideways"},
         "'sideways' is not a work mode; choose one of: auto, Nosweep, SmallRoom, Edge, Spot"},
        {{"mode", "AUTO"},
         "'AUTO' is not a work mode; choose one of: auto, Nosweep, SmallRoom, Edge, Spot"},
        {{"speed", "turbo"},
         "'turbo' is not a clean speed; choose one of: No_suction, Standard, Boost_IQ, Max"},
        {{"move", "up"}, "'up' is not a direction; choose one of: left, right, forward, backward"},
        {{"mode"}, "MODE is required"},
        {{}, "A subcommand is required"},
        {{"vacuum"},
         "'vacuum' is not a subcommand; choose one of: scan, status, watch, clean, play, pause, "
         "home, find, mode, speed, move, schedule"},
        {{"status", "--time", "5"}, "The following arguments were not expected: 5 --time"},
        // The key never shows, not even where CLI11 quotes what it could not place.
        {{"status", "--local_code", "-123456789abcdef", "-123456789abcdef"},
         "The following argument was not expected: (the local key)"},
        {{"status", "--ip", address},
         "missing credentials: device_id, local_code (some are given on the command line, so "
         "/etc/dustel.conf is not read)"},
        {{"status", "-c", absent},
         "missing credentials: device_id, ip, local_code (no credentials file " + absent +
             "; give -c CONFIG, or --device_id, --ip and --local_code)"},
        {{"status", "-c", incomplete},
         "missing credentials: local_code (not in " + incomplete + ")"},
        {{"status", "-c", empty_ip}, "missing credentials: ip (empty in " + empty_ip + ")"},
        {{"status", "-c", dir_.string()},
         "cannot read credentials: " + dir_.string() + ": Is a directory"},
        {{"status", "-c", bad_version},
         "Unknown protocol version in the credentials file: '3.2' (allowed: 3.1, 3.3, 3.4, 3.5)"},
        {{"status", "-c", zero_port},
         "port in " + zero_port + " must be a number from 1 to 65535, not '0'"},
        {{"status", "-c", big_port},
         "port in " + big_port + " must be a number from 1 to 65535, not '65536'"},
        {{"status", "-c", word_port},
         "port in " + word_port + " must be a number from 1 to 65535, not 'http'"},
    };
    for (const auto& c : cases) {
        // Built without ctl_args(), which would supply the very credentials that several rows need
        // to be missing.
        std::vector<std::string> args{DUSTELCTL};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.err);
        const Ran ran = run_to_end(args);
        EXPECT_EQ(ran.status, 2);
        EXPECT_EQ(ran.out, "");
        // The whole of standard error is compared, so a usage text or a second line after the
        // message fails the test.
        EXPECT_EQ(ran.err, "dustelctl: error: " + c.err + "\n");
    }

    const Ran help = run_to_end({DUSTELCTL, "--help"});
    EXPECT_EQ(help.status, 0);
    // Only the usage line is looked for, so rewording an option's help does not break the test.
    EXPECT_TRUE(help.out.find("Usage: dustelctl [OPTIONS] SUBCOMMAND") != std::string::npos)
        << help.out;
    EXPECT_EQ(help.err, "");

    // The version needs neither a subcommand nor credentials, and may follow a subcommand.
    for (const auto& args : {std::vector<std::string>{DUSTELCTL, "--version"},
                             std::vector<std::string>{DUSTELCTL, "status", "--version"}}) {
        const Ran version = run_to_end(args);
        EXPECT_EQ(version.status, 0);
        EXPECT_EQ(version.out, "dustelctl " + std::string(dustel::VERSION) + "\n");
        EXPECT_EQ(version.err, "");
    }
}

TEST_F(DustelctlFiles, FileGivesVersionAndPort) {
    const std::string address = e2e_host(4);
    // Both values differ from the 3.3 and 6668 seen in the other tests, so a connection can
    // succeed only if version and port are really taken from the file.
    SimProgram sim(address, {"--protocol", "3.1", "--port", "6669"});
    const std::string path =
        write("dustel.conf", "device_id = abc123\nip = " + address +
                                 "\n"
                                 "local_code = " +
                                 std::string(KEY) + "\nversion = 3.1\nport = 6669\n");
    // The file is named before the subcommand here and after it, in the long form, in the home run
    // below; both places must work.
    const Ran status = run_to_end({DUSTELCTL, "-c", path, "status", "--json"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_TRUE(with_time_as_word(status.out)
                    .starts_with(R"({"id":"abc123","ip":")" + address +
                                 R"(","version":"3.1","connected":true,"last_heard":"TIME",)"
                                 R"("dps":{"1":true,)"))
        << status.out;
    const Ran home = run_to_end({DUSTELCTL, "home", "--config", path});
    EXPECT_EQ(home.status, 0) << home.err;
    EXPECT_EQ(home.out, "Sent home ({\"101\":true}) to abc123 at " + address +
                            ":6669 via a direct "
                            "connection; the vacuum acknowledged it.\n");
    // The whole list is compared, not just its last entry: status must not have set anything, and
    // home must have done so exactly once.
    EXPECT_EQ(sim.sets(), std::vector<std::string>{"{'101': True}"});
}

}  // namespace
}  // namespace dustel::test
