// The real dustel binary against the dustel-sim program, each on loopback, each test on port
// 6668 of its own address in this file's block. The wire is read from the simulator's frame log.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sstream>

#include "support/child_process.hpp"
#include "support/file_text.hpp"
#include "support/loopback.hpp"
#include "support/program_paths.hpp"
#include "support/sim_program.hpp"
#include "support/temporary_directory.hpp"
#include "support/test_vectors.hpp"

namespace dustel::test {
namespace {

using namespace std::chrono_literals;

std::string host_address(std::uint8_t host) {
    return loopback(Block::program_e2e, host);
}

constexpr const char* AUTO = "{'5': 'auto'}";
constexpr const char* PAUSE = "{'2': False}";
constexpr const char* HOME = "{'101': True}";

std::vector<std::string> dustel_args(const std::string& address, std::vector<std::string> more) {
    std::vector<std::string> args{DUSTEL,  "--device_id",  "abc123",        "--ip",
                                  address, "--local_code", std::string(KEY)};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

TEST(Program, CleansUntilSigtermThenPausesAndGoesHome) {
    SimProgram sim(host_address(1));
    ChildProcess dustel(dustel_args(host_address(1), {"-t", "1"}));
    // The status reply and the state are printed on connect, then the cleaning starts.
    ASSERT_TRUE(dustel.wait_for([&] { return sim.sets().size() == 1; }, 10s, {&sim.process}));
    EXPECT_TRUE(dustel.out().starts_with(
        "Configuration skipped\nMessage(0xa, {'devId': 'abc123', 'dps': {'1': True,"))
        << dustel.out();
    EXPECT_TRUE(dustel.out_contains("\n{'1': True,\n '101': False,\n"));
    // The key is not in the process listing.
    const std::string listed = file_text("/proc/" + std::to_string(dustel.pid()) + "/cmdline");
    EXPECT_NE(listed.find("abc123"), std::string::npos);
    EXPECT_EQ(listed.find(KEY), std::string::npos);

    dustel.signal(SIGTERM);
    EXPECT_EQ(dustel.wait(), 0);
    EXPECT_TRUE(dustel.out_contains("\n\nExiting...\n"));
    ASSERT_TRUE(sim.process.wait_for([&] { return sim.process.err_contains("disconnected"); }, 5s));
    // The rest of the pass and the final go home ("101" was still false) reached the vacuum.
    EXPECT_EQ(sim.sets(), (std::vector<std::string>{AUTO, PAUSE, HOME, HOME}));
}

TEST(Program, ZeroMinuteCyclesArePacedAndSigintStops) {
    SimProgram sim(host_address(2));
    ChildProcess dustel(dustel_args(host_address(2), {"-t", "0", "--pause"}));
    // The stop is sent in the wait between passes, once the replies to the passes so far (three
    // of the four commands carry the console callback) are printed: replies to commands sent
    // before the stop may otherwise still come after it.
    ASSERT_TRUE(dustel.wait_for(
        [&] {
            const auto sets = sim.sets().size();
            return sets >= 8 && sets % 4 == 0 && dustel.out_count("Message(0x7, ") == sets / 4 * 3;
        },
        10s, {&sim.process}));
    dustel.signal(SIGINT);
    EXPECT_EQ(dustel.wait(), 0);
    EXPECT_TRUE(dustel.out().ends_with("\n\nExiting...\n")) << "no reply printed after the stop";
    const auto sets = sim.sets();
    ASSERT_EQ(sets.size() % 4, 0u) << "whole passes and no final go home";
    for (std::size_t i = 0; i < sets.size(); i += 4)
        EXPECT_EQ(std::vector<std::string>(sets.begin() + i, sets.begin() + i + 4),
                  (std::vector<std::string>{AUTO, PAUSE, HOME, PAUSE}));
    EXPECT_LE(sets.size(), 16u) << "passes are a second apart";
}

TEST(Program, HomeModeSendsGoHomeEverySecond) {
    SimProgram sim(host_address(3));
    ChildProcess dustel(dustel_args(host_address(3), {"--home"}));
    ASSERT_TRUE(dustel.wait_for([&] { return sim.sets().size() >= 2; }, 10s, {&sim.process}));
    dustel.signal(SIGTERM);
    EXPECT_EQ(dustel.wait(), 0);
    for (const auto& set : sim.sets()) EXPECT_EQ(set, HOME);
    EXPECT_LE(sim.sets().size(), 4u);
}

TEST(Program, DebugModeSendsNoSet) {
    SimProgram sim(host_address(4));
    ChildProcess dustel(dustel_args(host_address(4), {"-d", "-t", "0", "-p"}));
    ASSERT_TRUE(
        dustel.wait_for([&] { return dustel.out_contains("Auto cleaning\nPause\nAuto cleaning"); },
                        10s, {&sim.process}))
        << dustel.out() << dustel.err();
    dustel.signal(SIGTERM);
    EXPECT_EQ(dustel.wait(), 0);
    EXPECT_TRUE(dustel.out_contains("Message(0xa, {'devId': 'abc123'"));  // the status reply
    EXPECT_TRUE(sim.sets().empty());
    EXPECT_TRUE(sim.process.err_contains("<- Message(0x9"));  // the keep-alive still runs
}

TEST(Program, CredentialsFromAFile) {
    SimProgram sim(host_address(5));
    const TemporaryDirectory directory("dustel-e2e");
    const std::string path = directory.write(
        "dustel.conf", "# the vacuum in the hall\ndevice_id = abc123\nip=" + host_address(5) +
                           "\r\nlocal_code = " + std::string(KEY) + "\n");
    ChildProcess dustel({DUSTEL, "-c", path, "--debug", "--home"});
    ASSERT_TRUE(dustel.wait_for([&] { return dustel.out_contains("Go home"); }));
    dustel.signal(SIGTERM);
    EXPECT_EQ(dustel.wait(), 0);
    EXPECT_FALSE(dustel.out_contains("Configuration skipped"));
    EXPECT_TRUE(dustel.out_contains("Message(0xa, {'devId': 'abc123'"));
}

TEST(Program, FailedRunsAndUsageErrors) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err_end;
    };
    const std::string usage_tail = "dustel: error: ";
    const Case cases[] = {
        {"refused", dustel_args(host_address(6), {}), 1,
         "Configuration skipped\nAn error occured.\n", ""},
        {"refused, verbose", dustel_args(host_address(6), {"-v"}), 1,
         "Configuration skipped\nConnection refused\n", ""},
        {"15-character key",
         {DUSTEL, "--device_id", "a", "--ip", host_address(6), "--local_code", "0123456789abcde"},
         1,
         "Configuration skipped\nAn error occured.\n",
         ""},
        {"15-character key, verbose",
         {DUSTEL, "--device_id", "a", "--ip", host_address(6), "--local_code", "0123456789abcde",
          "-v"},
         1,
         "Configuration skipped\nLocal key should be a 16-character string\n",
         ""},
        {"quiet and verbose", dustel_args(host_address(6), {"-q", "-v"}), 2,
         "Configuration skipped\n",
         usage_tail + "Cannot set quiet and verbose mode simultaneously.\n"},
        {"bad time", dustel_args(host_address(6), {"--time", "abc"}), 2, "Configuration skipped\n",
         usage_tail + "argument --time/-t: invalid int value: 'abc'\n"},
        {"missing",
         {DUSTEL, "-c", "/nonexistent/dustel.conf"},
         2,
         "",
         usage_tail + "Missing required argument(s): device_id, ip, local_code\n"},
        {"help", {DUSTEL, "-h"}, 0, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChildProcess dustel(c.args);
        EXPECT_EQ(dustel.wait(), c.status);
        if (std::string(c.name) == "help") {
            EXPECT_TRUE(dustel.out().starts_with("usage: dustel [-h] [-c CONFIG]")) << dustel.out();
            continue;
        }
        EXPECT_EQ(dustel.out(), c.out);
        EXPECT_TRUE(dustel.err().ends_with(c.err_end)) << dustel.err();
        if (c.status == 2) {
            EXPECT_TRUE(dustel.err().starts_with("usage: dustel [-h]"));
        }
    }
}

// A whole run under valgrind's memcheck: connect, cleaning passes, a stop by SIGTERM with its
// final commands and the disconnect. No error, and nothing definitely or indirectly lost.
TEST(Program, RunsCleanUnderMemcheck) {
#if defined(DUSTEL_SANITIZED) || !defined(DUSTEL_VALGRIND)
    GTEST_SKIP() << "needs valgrind and a build without sanitizers";
#else
    SimProgram sim(host_address(7));
    std::vector<std::string> args{DUSTEL_VALGRIND, "--quiet", "--leak-check=full",
                                  "--errors-for-leak-kinds=definite,indirect",
                                  "--error-exitcode=9"};
    auto run = dustel_args(host_address(7), {"-t", "0", "-v"});
    run.front() = std::string(DUSTEL_BIN_DIR) + "/dustel-memcheck";  // see tests/CMakeLists.txt
    args.insert(args.end(), run.begin(), run.end());
    ChildProcess dustel(args);
    ASSERT_TRUE(dustel.wait_for([&] { return sim.sets().size() >= 6; }, 30s, {&sim.process}))
        << dustel.err();
    dustel.signal(SIGTERM);
    EXPECT_EQ(dustel.wait(30s), 0) << dustel.err();
    EXPECT_FALSE(dustel.err_contains("==")) << dustel.err();  // valgrind's own report lines
#endif
}

// Which settings come from the command line and which from the credentials file. Nothing
// listens on `nowhere`, so a run that gets as far as connecting fails at once, and with -v
// says why: that shows the run started with the settings resolved.
TEST(Program, CredentialResolution) {
    const TemporaryDirectory directory("dustel-resolution");
    const std::string nowhere = host_address(9);
    const std::string complete =
        "device_id = abc123\nip = " + nowhere + "\nlocal_code = 0123456789abcdef\n";
    struct Case {
        const char* name;
        std::string file;
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string error;  // the usage error's message, when status is 2
    };
    const Case cases[] = {
        {"complete file", complete, {"-v"}, 1, "Connection refused\n", ""},
        {"file without local_code contributes nothing",
         "device_id = abc123\nip = " + nowhere + "\n",
         {},
         2,
         "",
         "Missing required argument(s): device_id, ip, local_code"},
        {"--ip switches the file off",
         complete,
         {"--ip", nowhere},
         2,
         "Configuration skipped\n",
         "Missing required argument(s): device_id, local_code"},
        {"an empty --ip keeps the file but replaces its address",
         complete,
         {"--ip", "", "-v"},
         1,
         "",
         ""},
        {"all three on the command line",
         "this file is not read\n",
         {"--device_id", "abc123", "--ip", nowhere, "--local_code", std::string(KEY), "-v"},
         1,
         "Configuration skipped\nConnection refused\n",
         ""},
        {"a 15-character key from the file",
         "device_id=a\nip=" + nowhere + "\nlocal_code=0123456789abcde\n",
         {"-v"},
         1,
         "Local key should be a 16-character string\n",
         ""},
        {"a key holding '='",
         "device_id=a\nip=" + nowhere + "\nlocal_code = 0123456789=bcdef\n",
         {"-v"},
         1,
         "Connection refused\n",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{DUSTEL, "-c", directory.write("dustel.conf", c.file)};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ChildProcess dustel(args);
        EXPECT_EQ(dustel.wait(), c.status);
        if (c.status == 2) {
            EXPECT_EQ(dustel.out(), c.out);
            EXPECT_TRUE(dustel.err().ends_with("dustel: error: " + c.error + "\n")) << dustel.err();
        } else if (!c.out.empty()) {
            EXPECT_EQ(dustel.out(), c.out);
        } else {
            // The empty address fails to resolve; the run started without "Configuration skipped".
            EXPECT_FALSE(dustel.out_contains("Configuration skipped"));
            EXPECT_FALSE(dustel.out_contains("Missing"));
            EXPECT_EQ(dustel.out().find('\n'), dustel.out().size() - 1) << dustel.out();
        }
    }
}

}  // namespace
}  // namespace dustel::test
