// dusteld as people run it: the program started as a child process beside a real broker and the
// simulated vacuum, watched from outside with mosquitto_sub and dustelctl. Each test on its own
// address of the daemon's block; the brokers on free ports.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/child_process.hpp"
#include "support/dustelctl_run.hpp"
#include "support/loopback.hpp"
#include "support/mosquitto_broker.hpp"
#include "support/sim_program.hpp"
#include "support/temporary_directory.hpp"
#include "support/test_vectors.hpp"

namespace dustel::test {
namespace {

using namespace std::chrono_literals;

const std::string DUSTELD = std::string(DUSTEL_BIN_DIR) + "/dusteld";
const std::string TOPIC = "dustel/" + std::string(DEVICE_ID);

// Every message under the daemon's topic, as "<topic> <payload>" lines, for as long as it
// lives (bounded by its own -W).
class TopicWatcher {
  public:
    explicit TopicWatcher(const MosquittoBroker& broker)
        : id_("dusteld-watcher-" + std::to_string(++made_)), process_(arguments(broker)) {
        const std::string subscribed = id_ + " 1 " + TOPIC + "/#";
        if (!process_.wait_for([&] { return broker.count_in_log(subscribed) > 0; }, 10s))
            throw std::runtime_error("mosquitto_sub did not subscribe: " + process_.err());
    }

    /// Waits (bounded) until `line` has come `times` times in all.
    bool saw(std::string_view topic, std::string_view payload, std::size_t times = 1,
             std::chrono::milliseconds limit = 10s) {
        const std::string line =
            TOPIC + "/" + std::string(topic) + " " + std::string(payload) + "\n";
        return process_.wait_for([&] { return count(line) >= times; }, limit);
    }
    /// Waits (bounded) until `text` has come anywhere in the lines.
    bool saw_text(std::string_view text, std::chrono::milliseconds limit = 10s) {
        return process_.wait_for([&] { return process_.out_contains(text); }, limit);
    }
    std::size_t count(const std::string& line) {
        process_.read_some(0);
        return process_.out_count(line);
    }
    const std::string& out() const { return process_.out(); }

  private:
    std::vector<std::string> arguments(const MosquittoBroker& broker) const {
        auto argv = broker.client_command("mosquitto_sub");
        argv.insert(argv.end(), {"-i", id_, "-q", "1", "-t", TOPIC + "/#", "-v", "-W", "60"});
        return argv;
    }

    static inline int made_ = 0;
    std::string id_;
    ChildProcess process_;
};

class DusteldTest : public ::testing::Test {
  protected:
    /// The credentials file for the simulator at `address`, with the broker's mqtt setting and
    /// `more` lines; the control socket in the test's directory.
    std::string config(const std::string& address, const MosquittoBroker* broker,
                       const std::string& more = "") {
        std::string text = "device_id = " + std::string(DEVICE_ID) + "\nip = " + address +
                           "\nlocal_code = " + std::string(KEY) + "\ncontrol_socket = " + socket() +
                           "\n";
        if (broker)
            text +=
                "mqtt = mqtt://" + broker->address() + ":" + std::to_string(broker->port()) + "\n";
        return directory.write("dustel.conf", text + more);
    }
    std::string socket() const { return directory.file("dustel.sock"); }

    std::unique_ptr<ChildProcess> start_dusteld(const std::string& config_path) {
        return std::make_unique<ChildProcess>(std::vector<std::string>{DUSTELD, "-c", config_path});
    }

    TemporaryDirectory directory{"dusteld-test"};
};

TEST_F(DusteldTest, OnlineThenOfflineByTheBrokersWillWhenKilled) {
    const std::string address = loopback(Block::dusteld, 1);
    SimProgram sim(address);
    MosquittoBroker broker({address});
    TopicWatcher watcher(broker);
    auto dusteld = start_dusteld(config(address, &broker));
    ASSERT_TRUE(watcher.saw("availability", "online")) << dusteld->err() << watcher.out();
    ASSERT_TRUE(watcher.saw("link", "online")) << dusteld->err() << watcher.out();
    EXPECT_EQ(watcher.count(TOPIC + "/availability offline\n"), 0u);

    dusteld->signal(SIGKILL);
    EXPECT_EQ(dusteld->wait(5s), 128 + SIGKILL);
    EXPECT_TRUE(watcher.saw("availability", "offline")) << watcher.out();
    EXPECT_FALSE(dusteld->err_contains(KEY));
}

TEST_F(DusteldTest, LinkGoesOfflineWithTheSimulatorAndOnlineWhenItIsBack) {
    const std::string address = loopback(Block::dusteld, 2);
    auto sim = std::make_unique<SimProgram>(address);
    MosquittoBroker broker({address});
    TopicWatcher watcher(broker);
    auto dusteld = start_dusteld(config(address, &broker));
    ASSERT_TRUE(watcher.saw("link", "online")) << dusteld->err() << watcher.out();

    sim.reset();
    ASSERT_TRUE(watcher.saw("link", "offline")) << dusteld->err() << watcher.out();
    // The daemon itself stays available while its vacuum is away.
    EXPECT_EQ(watcher.count(TOPIC + "/availability offline\n"), 0u);

    sim = std::make_unique<SimProgram>(address);
    EXPECT_TRUE(watcher.saw("link", "online", 2, 20s)) << dusteld->err() << watcher.out();
    EXPECT_TRUE(dusteld->wait(0ms) == std::nullopt) << "dusteld ended: " << dusteld->err();
}

// The vacuum takes one client: the bridge and dustelctl both go through the daemon's one link.
TEST_F(DusteldTest, BridgeAndDustelctlShareTheOneLinkOfASingleClientVacuum) {
    const std::string address = loopback(Block::dusteld, 3);
    SimProgram sim(address, {"--single_client"});
    MosquittoBroker broker({address});
    TopicWatcher watcher(broker);
    const std::string path = config(address, &broker);
    auto dusteld = start_dusteld(path);
    ASSERT_TRUE(watcher.saw("link", "online")) << dusteld->err() << watcher.out();
    ASSERT_TRUE(dusteld->wait_for([&] { return std::filesystem::exists(socket()); }, 5s));

    const Ran status = run_dustelctl({"-c", path, "status"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_NE(status.out.find("work_status    Charging"), std::string::npos) << status.out;

    const Ran home = run_dustelctl({"-c", path, "home"});
    EXPECT_EQ(home.status, 0) << home.err;

    MosquittoBroker::run([&] {
        auto argv = broker.client_command("mosquitto_pub");
        argv.insert(argv.end(), {"-t", TOPIC + "/command", "-q", "1", "-m", "locate"});
        return argv;
    }());
    EXPECT_TRUE(sim.process.wait_for(
        [&] {
            return sim.sets() == std::vector<std::string>{"{'101': True}", "{'103': True}"};
        },
        10s))
        << sim.process.err();
    EXPECT_TRUE(watcher.saw_text(TOPIC + "/state {")) << watcher.out();
    EXPECT_TRUE(watcher.saw_text("\"battery_level\":100")) << watcher.out();

    sim.process.read_some(0);
    EXPECT_EQ(sim.process.err_count(" connected\n"), 1u) << sim.process.err();
    EXPECT_FALSE(sim.process.err_contains("refused: one client at a time")) << sim.process.err();
}

TEST_F(DusteldTest, TermSaysOfflineDisconnectsAndExitsZero) {
    const std::string address = loopback(Block::dusteld, 4);
    SimProgram sim(address);
    MosquittoBroker broker({address});
    TopicWatcher watcher(broker);
    auto dusteld = start_dusteld(config(address, &broker));
    ASSERT_TRUE(watcher.saw("link", "online")) << dusteld->err() << watcher.out();

    dusteld->signal(SIGTERM);
    EXPECT_EQ(dusteld->wait(10s), 0) << dusteld->err();
    EXPECT_TRUE(watcher.saw("availability", "offline")) << watcher.out();
    // Its own goodbye, not the broker's will: the client disconnected.
    EXPECT_EQ(broker.count_in_log("Client dustel-" + std::string(DEVICE_ID) + " disconnected."), 1u)
        << broker.log();
    // The control socket is gone with it.
    EXPECT_FALSE(std::filesystem::exists(socket()));
}

TEST_F(DusteldTest, ASecondDaemonForTheSameVacuumSaysSoAndExitsOne) {
    const std::string address = loopback(Block::dusteld, 5);
    SimProgram sim(address);
    const std::string path = config(address, nullptr);
    auto first = start_dusteld(path);
    ASSERT_TRUE(first->wait_for([&] { return std::filesystem::exists(socket()); }, 10s))
        << first->err();
    ASSERT_TRUE(sim.process.wait_for([&] { return sim.process.err_contains(" connected\n"); }))
        << sim.process.err();

    auto second = start_dusteld(path);
    EXPECT_EQ(second->wait(10s), 1) << second->err();
    EXPECT_EQ(second->err(), "dusteld: " + std::string(DEVICE_ID) +
                                 " is already served by a running dustel or dusteld (its control "
                                 "socket " +
                                 socket() + " answers); not starting a second one\n");
    EXPECT_TRUE(first->wait(0ms) == std::nullopt) << "the first one ended: " << first->err();
    sim.process.read_some(100);
    EXPECT_EQ(sim.process.err_count(" connected\n"), 1u) << sim.process.err();
}

TEST_F(DusteldTest, BadMqttSettingsAreAUsageErrorNamingTheKey) {
    const std::string address = loopback(Block::dusteld, 6);
    const struct {
        std::string lines;
        std::string key;
    } cases[] = {
        {"mqtt = ftp://" + address + "\n", "mqtt"},
        {"mqtt = mqtt://" + address + "\nmqtt_topic = dustel/#\n", "mqtt_topic"},
        {"mqtt = mqtt://" + address + "\nmqtt_password = sekret-word\n", "mqtt_password"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        const Ran ran = run_to_end({DUSTELD, "-c", config(address, nullptr, c.lines)});
        EXPECT_EQ(ran.status, 2);
        EXPECT_TRUE(ran.err.starts_with("dusteld: error: " + c.key + ":")) << ran.err;
        EXPECT_EQ(ran.err.find("sekret-word"), std::string::npos) << ran.err;
    }
}

// Given on the command line, the key is blanked in what the process shows of its arguments.
TEST_F(DusteldTest, TheKeyOnTheCommandLineIsBlankedOnceRead) {
    const std::string address = loopback(Block::dusteld, 7);
    SimProgram sim(address);
    ChildProcess dusteld({DUSTELD, "--device_id", std::string(DEVICE_ID), "--ip", address,
                          "--local_code", std::string(KEY)});
    ASSERT_TRUE(sim.process.wait_for([&] { return sim.process.err_contains(" connected\n"); }))
        << sim.process.err();
    std::ifstream in("/proc/" + std::to_string(dusteld.pid()) + "/cmdline", std::ios::binary);
    const std::string arguments((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
    EXPECT_NE(arguments.find(address), std::string::npos);
    EXPECT_EQ(arguments.find(KEY), std::string::npos);
    dusteld.signal(SIGTERM);
    EXPECT_EQ(dusteld.wait(10s), 0) << dusteld.err();
    EXPECT_FALSE(dusteld.err_contains(KEY));
}

}  // namespace
}  // namespace dustel::test
