// dustel's control socket between the programs themselves: dustel running its cycle against a
// vacuum that takes one client, and dustelctl going through dustel instead of knocking it off.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/loopback.hpp"
#include "support/program_paths.hpp"
#include "support/sim_program.hpp"
#include "support/temporary_directory.hpp"
#include "support/test_vectors.hpp"

namespace dustel::test {
namespace {

using namespace std::chrono_literals;

// Counts the lines of text that end in end. getline strips the newline, so end is given without
// one, and a last line with no newline still counts: "a connected\nb connected" with " connected"
// gives 2.
std::size_t lines_ending(const std::string& text, std::string_view end) {
    std::size_t n = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.ends_with(end)) ++n;
    return n;
}

// Gives each test its own directory and socket path, since GoogleTest builds a new fixture object
// per test. dustel and dustelctl find each other because the file from credentials() names the
// same socket to both.
class ControlSocketProgram : public ::testing::Test {
  protected:
    // Writes a settings file and returns what directory.write gives for it, which is then passed
    // to -c. Calls with different names leave separate files that still share one socket, so
    // "auto" can stand in for the address without touching dustel's own file.
    std::string credentials(const std::string& address, const std::string& name = "dustel") const {
        return directory.write(name + ".conf", "device_id = " + std::string(DEVICE_ID) + "\nip = " +
                                                   address + "\nlocal_code = " + std::string(KEY) +
                                                   "\ncontrol_socket = " + socket + "\n");
    }
    /// dustelctl to its end (bounded), with what it printed.
    static ChildProcess ctl(const std::string& file, std::vector<std::string> words) {
        std::vector<std::string> args{DUSTELCTL, "-c", file};
        args.insert(args.end(), words.begin(), words.end());
        // The caller does the waiting: a watch is still running when it is handed back and goes on
        // until it is signalled.
        return ChildProcess(args);
    }

    // Must stay declared before socket: members are initialised in declaration order, and socket's
    // initialiser calls directory.file().
    TemporaryDirectory directory{"dustel-control", OTHERS_MAY_ENTER};
    const std::string socket = directory.file("abc123.sock");
};

TEST_F(ControlSocketProgram, DustelctlGoesThroughDustelAndTheVacuumSeesOneClient) {
    const std::string address = loopback(Block::control_socket, 10);
    SimProgram sim(address, {"--single_client"});
    const std::string file = credentials(address);
    ChildProcess dustel({DUSTEL, "-c", file, "-t", "1"});
    // The first set shows that dustel holds the vacuum's one connection. Started sooner, dustelctl
    // might take that place itself.
    ASSERT_TRUE(dustel.wait_for([&] { return sim.sets().size() == 1; }, 10s, {&sim.process}))
        << dustel.err() << sim.process.err();
    ASSERT_TRUE(std::filesystem::exists(socket)) << dustel.err();

    ChildProcess status = ctl(file, {"status"});
    EXPECT_EQ(status.wait(), 0) << status.err();
    EXPECT_TRUE(status.out().starts_with("Vacuum abc123 at " + address +
                                         ":6668, protocol 3.3, via dustel's control socket:\n"))
        << status.out();
    EXPECT_TRUE(status.out_contains("  work_status    Running\n")) << status.out();

    // With the address left to discovery, dustel tells where its vacuum is: no need to listen.
    ChildProcess found = ctl(credentials("auto", "auto"), {"status"});
    // The bound of 3 s belongs to the check: the answer has to come from dustel's socket quickly,
    // not after a long discovery.
    EXPECT_EQ(found.wait(3s), 0) << found.err();
    EXPECT_TRUE(found.out().starts_with("Vacuum abc123 at " + address +
                                        ":6668, protocol 3.3, via "
                                        "dustel's control socket:\n"))
        << found.out();

    ChildProcess watch = ctl(file, {"watch", "--json"});
    // The first line shows that the watcher is being served before home is sent, so the change
    // checked below happens while it is watching.
    ASSERT_TRUE(watch.wait_for([&] { return watch.out_contains("\n"); }, 5s)) << watch.err();
    EXPECT_TRUE(watch.out().starts_with(R"({"time":")")) << watch.out();

    ChildProcess home = ctl(file, {"home"});
    EXPECT_EQ(home.wait(), 0) << home.err();
    EXPECT_EQ(home.out(), "Sent home ({\"101\":true}) to abc123 at " + address +
                              ":6668 via dustel's control socket; the vacuum acknowledged it.\n");
    // The watcher sees what the command changed.
    EXPECT_TRUE(watch.wait_for([&] { return watch.out_contains(R"("101":true)"); }, 5s))
        << watch.out();
    // A watch has no end of its own here; an interrupt is its normal way out and gives exit code
    // 0.
    watch.signal(SIGINT);
    EXPECT_EQ(watch.wait(), 0) << watch.err();

    // Takes in what the vacuum has logged so far, so that the counts below are not made on old
    // text.
    sim.process.read_some(50);
    // Four dustelctl runs have been served by now, yet the vacuum logged one connection. This and
    // the check for "refused" must come before the --direct run, which causes a refusal on
    // purpose.
    EXPECT_EQ(lines_ending(sim.process.err(), " connected"), 1u) << sim.process.err();
    EXPECT_EQ(sim.process.err().find("refused"), std::string::npos);
    // The same command seen from the other end: dustelctl prints it as JSON, {"101":true}, and the
    // simulator as {'101': True}.
    EXPECT_EQ(sim.sets().back(), "{'101': True}");

    // Past dustel, the vacuum turns the second client away, and dustelctl says so.
    ChildProcess direct = ctl(file, {"--direct", "status"});
    EXPECT_EQ(direct.wait(), 1);
    EXPECT_TRUE(direct.err().ends_with(
        "dustelctl: abc123 at " + address +
        ":6668 closed the connection without answering; it serves one client at a time, and "
        "dustel or another program may be connected to it\n"))
        << direct.err();
    // The simulator's log arrives apart from dustelctl's exit, so the refusal is waited for
    // instead of read at once.
    EXPECT_TRUE(sim.process.wait_for([&] { return sim.process.err_contains("refused"); }, 5s));

    dustel.signal(SIGTERM);
    EXPECT_EQ(dustel.wait(), 0) << dustel.err();
    // A run ended by SIGTERM removes its socket file, unlike the killed run in the next test.
    EXPECT_FALSE(std::filesystem::exists(socket));
    EXPECT_FALSE(dustel.err_contains("ERROR:")) << dustel.err();
}

TEST_F(ControlSocketProgram, SocketOfAKilledRunIsTakenOverByTheNext) {
    const std::string address = loopback(Block::control_socket, 11);
    SimProgram sim(address);
    const std::string file = credentials(address);
    {
        ChildProcess killed({DUSTEL, "-c", file, "-t", "1"});
        ASSERT_TRUE(killed.wait_for([&] { return std::filesystem::exists(socket); }, 10s))
            << killed.err();
        // SIGKILL cannot be caught, so dustel gets no chance to remove its socket file. The exit
        // code is ignored because a killed process does not end normally.
        killed.signal(SIGKILL);
        killed.wait();
    }
    // The rest of the test depends on this leftover file; without it there would be nothing to
    // take over.
    ASSERT_TRUE(std::filesystem::exists(socket));
    // Nobody answers there now: dustelctl goes to the vacuum itself.
    ChildProcess alone = ctl(file, {"status"});
    EXPECT_EQ(alone.wait(), 0) << alone.err();
    EXPECT_FALSE(alone.out_contains("control socket")) << alone.out();

    // The killed run may already have sent a command, so the new run is recognised by growth: with
    // 1 set before, the wait ends at 2.
    const std::size_t before = sim.sets().size();
    ChildProcess next({DUSTEL, "-c", file, "-t", "1"});
    // Its first command comes once it has its socket.
    ASSERT_TRUE(next.wait_for([&] { return sim.sets().size() > before; }, 10s, {&sim.process}))
        << next.err();
    ChildProcess status = ctl(file, {"status"});
    EXPECT_EQ(status.wait(), 0) << status.err();
    EXPECT_TRUE(status.out_contains("via dustel's control socket")) << status.out();
    next.signal(SIGTERM);
    EXPECT_EQ(next.wait(), 0);
    EXPECT_FALSE(next.err_contains("ERROR:")) << next.err();
}

// dustel in debug mode sends no command of its own, and none of its clients' either.
TEST_F(ControlSocketProgram, DebugModeSendsNoClientsCommand) {
    const std::string address = loopback(Block::control_socket, 12);
    SimProgram sim(address);
    const std::string file = credentials(address);
    ChildProcess dustel({DUSTEL, "-c", file, "-d", "-t", "1"});
    // Waits for the socket file, not for a first set as above, because in debug mode no set ever
    // comes.
    ASSERT_TRUE(dustel.wait_for([&] { return std::filesystem::exists(socket); }, 10s))
        << dustel.err();

    ChildProcess home = ctl(file, {"home"});
    EXPECT_EQ(home.wait(), 1);
    EXPECT_EQ(home.out(), "");
    EXPECT_EQ(home.err(), "dustelctl: dustel could not send home to abc123 at " + address +
                              ":6668: dustel runs in debug mode and sends no commands\n");
    // Its state it still tells.
    ChildProcess status = ctl(file, {"status"});
    EXPECT_EQ(status.wait(), 0) << status.err();

    dustel.signal(SIGTERM);
    EXPECT_EQ(dustel.wait(), 0) << dustel.err();
    // Checked after dustel has exited, so it covers the whole run: neither its own cycle nor the
    // refused home reached the vacuum.
    EXPECT_TRUE(sim.sets().empty()) << sim.process.err();
}

}  // namespace
}  // namespace dustel::test
