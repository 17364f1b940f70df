// The real dustel binary at protocols 3.4 and 3.5, chosen by the credentials file's `version`
// key, against the dustel-sim program on port 6668 of its own loopback address.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>

#include "support/child_process.hpp"
#include "support/loopback.hpp"
#include "support/program_paths.hpp"
#include "support/sim_program.hpp"
#include "support/temporary_directory.hpp"
#include "support/test_vectors.hpp"

namespace dustel::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* OTHER_KEY = "fedcba9876543210";

std::string credentials(const std::string& address, std::string_view key,
                        const std::string& version) {
    return "device_id = abc123\nip = " + address + "\nlocal_code = " + std::string(key) +
           "\nversion = " + version + "\n";
}

// The data points of the sets in the simulator's log: 3.4 and 3.5 send them as command 0xd.
std::vector<std::string> sets(const ChildProcess& sim) {
    return logged_sets(sim.err(), "0xd");
}

struct Case {
    const char* name;
    const char* version;
    // Each test of a version takes its own host from here on: ctest runs them at the same time.
    std::uint8_t first_host;
};

// Names the case in test output; printing its bytes would read the padding.
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

class SealedProgram : public ::testing::TestWithParam<Case> {
  protected:
    void start(std::uint8_t test) {
        address = loopback(Block::program_sealed_e2e,
                           static_cast<std::uint8_t>(GetParam().first_host + test));
        sim_program.emplace(address, std::vector<std::string>{"--protocol", GetParam().version});
        sim = &sim_program->process;
    }

    std::string address;
    std::optional<SimProgram> sim_program;
    ChildProcess* sim = nullptr;
};

TEST_P(SealedProgram, CleansUntilSigtermThenPausesAndGoesHome) {
    ASSERT_NO_FATAL_FAILURE(start(0));
    // The control socket in a directory of the test's own: its default place is the service's
    // own directory, and dustel makes none where other users may write (the temporary one).
    const TemporaryDirectory place("dustel-sealed");
    const std::string socket = place.file("abc123.sock");
    const std::string file =
        place.write("dustel.conf", credentials(address, KEY, GetParam().version) +
                                       "control_socket = " + socket + "\n");
    ChildProcess dustel({DUSTEL, "-c", file, "-t", "1"});
    ASSERT_TRUE(dustel.wait_for([&] { return sets(*sim).size() == 1; }, 10s, {sim}))
        << dustel.out() << dustel.err() << sim->err();
    // The status reply of these versions is command 16.
    EXPECT_TRUE(dustel.out().starts_with("Message(0x10, {")) << dustel.out();
    EXPECT_TRUE(dustel.out_contains("\n{'1': True,\n '101': False,\n")) << dustel.out();
    EXPECT_TRUE(sim->err_contains("agreed a session key"));

    dustel.signal(SIGTERM);
    EXPECT_EQ(dustel.wait(), 0);
    ASSERT_TRUE(sim->wait_for([&] { return sim->err_contains("disconnected"); }, 5s));
    EXPECT_EQ(sets(*sim), (std::vector<std::string>{"{'5': 'auto'}", "{'2': False}",
                                                    "{'101': True}", "{'101': True}"}));
    EXPECT_FALSE(dustel.err_contains("ERROR:")) << dustel.err();
    EXPECT_FALSE(std::filesystem::exists(socket));
}

TEST_P(SealedProgram, WrongKeyEndsTheRunWithAClearErrorAndNoCommand) {
    ASSERT_NO_FATAL_FAILURE(start(1));
    const TemporaryDirectory place("dustel-sealed");
    const std::string file =
        place.write("dustel.conf", credentials(address, OTHER_KEY, GetParam().version));
    ChildProcess dustel({DUSTEL, "-c", file, "-v"});
    EXPECT_EQ(dustel.wait(15s), 1);
    EXPECT_TRUE(dustel.out().ends_with(
        "Session key negotiation failed: the device's answer does not match the local key\n"))
        << dustel.out();
    sim->read_some(100);
    EXPECT_TRUE(sets(*sim).empty());
    for (const std::string& text : {dustel.out(), dustel.err(), sim->err()}) {
        EXPECT_EQ(text.find(OTHER_KEY), std::string::npos);
        EXPECT_EQ(text.find(KEY), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, SealedProgram,
                         ::testing::Values(Case{"v34", "3.4", 1}, Case{"v35", "3.5", 11}),
                         [](const auto& info) { return std::string(info.param.name); });

// A 3.3 vacuum with version 3.4 in the file: TCP connects, and the vacuum ignores the frame it
// cannot read. The run fails after the connect's 10 s, saying what probably went wrong.
TEST(SealedProgramFile, VersionMismatchSaysTheAgreementWentUnanswered) {
    const std::string address = loopback(Block::program_sealed_e2e, 31);
    SimProgram sim(address);
    const TemporaryDirectory place("dustel-sealed");
    const std::string file = place.write("dustel.conf", credentials(address, KEY, "3.4"));
    ChildProcess dustel({DUSTEL, "-c", file, "-v"});
    EXPECT_EQ(dustel.wait(20s), 1);
    EXPECT_TRUE(dustel.out().ends_with(
        "no answer to the session-key agreement within 10 s; does the vacuum speak protocol 3.4 "
        "(`version` in the credentials file)?\n"))
        << dustel.out();
    EXPECT_TRUE(sim.sets().empty());
}

TEST(SealedProgramFile, UnknownVersionIsAUsageErrorNamingTheAllowedOnes) {
    const TemporaryDirectory place("dustel-sealed");
    const std::string file = place.write(
        "dustel.conf", credentials(loopback(Block::program_sealed_e2e, 30), KEY, "3.2"));
    ChildProcess dustel({DUSTEL, "-c", file});
    EXPECT_EQ(dustel.wait(), 2);
    EXPECT_TRUE(dustel.err().ends_with(
        "dustel: error: Unknown protocol version in the credentials file: '3.2' (allowed: 3.1, "
        "3.3, 3.4, 3.5)\n"))
        << dustel.err();
}

}  // namespace
}  // namespace dustel::test
