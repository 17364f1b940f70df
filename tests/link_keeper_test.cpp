// The link keeper against the simulated vacuum, with intervals of milliseconds: a vacuum that
// goes away and comes back, one that pongs but stops answering status queries, one that comes
// back at a new address, and a keeper that has been stopped.
#include "tuya/client/link_keeper.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "dustel/dustel.hpp"
#include "sim/simulator.hpp"
#include "support/log_capture.hpp"
#include "support/loop_helpers.hpp"
#include "support/loopback.hpp"
#include "support/network_namespace.hpp"
#include "support/simulator_options.hpp"
#include "tuya/client/device.hpp"

namespace dustel::test {
using namespace ::tuya;
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Kind = KeeperEvent::Kind;

LinkKeeperOptions fast_options() {
    LinkKeeperOptions options;
    // No jitter: the delays must be the policy's own, to be compared.
    options.backoff = {.initial = 40ms, .cap = 160ms, .healthy = 60s, .jitter = 0.0};
    options.refresh_interval = 150ms;
    options.reply_timeout = 60ms;
    return options;
}

struct Seen {
    KeeperEvent event;
    Clock::time_point at;
};

class LinkKeeperTest : public ::testing::Test {
  protected:
    /// A simulator on `host` (on `port`, or a free one), and a device for it.
    void start_simulator(std::uint8_t host, std::uint16_t port = 0) {
        sim::SimulatorOptions options = simulator_options(loopback(Block::link_keeper, host));
        options.port = port;
        simulator = std::make_unique<sim::Simulator>(io.get_executor(), options);
        this->port = simulator->start();
    }

    void make_keeper(std::uint8_t host, LinkKeeperOptions options = fast_options()) {
        device =
            TuyaDevice::create(io.get_executor(), "abc123", loopback(Block::link_keeper, host), KEY,
                               DeviceOptions{.port = port,
                                             .connect_timeout = 1s,
                                             .ping_interval = 100ms,
                                             .flush_timeout = 50ms});
        keeper = std::make_unique<LinkKeeper>(device, options);
        events = keeper->on_event([this](const KeeperEvent& event) {
            seen.push_back({event, Clock::now()});
        });
    }

    std::size_t count(Kind kind) const {
        std::size_t n = 0;
        for (const auto& one : seen) n += one.event.kind == kind;
        return n;
    }
    bool wait_for(Kind kind, std::size_t n, std::chrono::milliseconds limit = 3s) {
        return run_until(
            io, [&] { return count(kind) >= n; }, limit);
    }
    /// The connect returns once the kernel has the connection; the simulator takes it on a
    /// later turn. Waits until it has, with the connect's ping and status query.
    bool served(std::size_t connections) {
        return run_until(io, [&] {
            return simulator->connections_accepted() >= connections &&
                   simulator->open_connections() == 1 && status_queries() >= connections;
        });
    }
    std::size_t status_queries() const {
        std::size_t n = 0;
        for (const auto& frame : simulator->received())
            n += frame.message.command == Message::GET_COMMAND;
        return n;
    }

    asio::io_context io;
    LogCapture logs;
    std::unique_ptr<sim::Simulator> simulator;
    std::uint16_t port = 0;
    std::shared_ptr<TuyaDevice> device;
    std::unique_ptr<LinkKeeper> keeper;
    Subscription events;
    std::vector<Seen> seen;
};

TEST_F(LinkKeeperTest, SimulatorRestartedIsReconnectedAfterGrowingDelays) {
    start_simulator(1);
    make_keeper(1);
    keeper->start();
    ASSERT_TRUE(wait_for(Kind::connected, 1));
    ASSERT_TRUE(served(1));

    simulator.reset();  // killed: the connection ends, and connects are refused
    ASSERT_TRUE(wait_for(Kind::retrying, 5));
    start_simulator(1, port);  // back on the same address and port
    ASSERT_TRUE(wait_for(Kind::connected, 2));
    EXPECT_TRUE(device->connected());
    ASSERT_TRUE(served(1));

    std::vector<Seen> retries;
    for (const auto& one : seen)
        if (one.event.kind == Kind::retrying) retries.push_back(one);
    ASSERT_EQ(seen.at(1).event.kind, Kind::lost);
    // Killed with frames of the client still unread, its end is a reset rather than a close.
    EXPECT_TRUE(seen.at(1).event.reason == "Connection reset by peer" ||
                seen.at(1).event.reason == "closed by the device")
        << seen.at(1).event.reason;
    EXPECT_EQ(retries.at(0).event.reason, seen.at(1).event.reason);
    EXPECT_EQ(retries.at(1).event.reason, "Connection refused");
    const std::vector<std::chrono::milliseconds> delays = {40ms, 80ms, 160ms, 160ms};
    for (std::size_t i = 0; i < delays.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(retries.at(i).event.attempt, i + 1);
        EXPECT_EQ(retries.at(i).event.delay, delays[i]);
        // The next attempt came no sooner than the delay announced.
        EXPECT_GE(retries.at(i + 1).at - retries.at(i).at, delays[i]);
    }
    // A link that came back for less than a minute was no healthy one: the delays go on from
    // where they were.
    seen.clear();
    simulator->close_connections();
    ASSERT_TRUE(wait_for(Kind::retrying, 1));
    EXPECT_EQ(seen.back().event.delay, 160ms);
    EXPECT_EQ(seen.back().event.attempt, 1u);
}

TEST_F(LinkKeeperTest, VacuumThatStopsAnsweringStatusQueriesIsLostWithinARefreshInterval) {
    const auto options = fast_options();
    start_simulator(2);
    make_keeper(2, options);
    keeper->start();
    ASSERT_TRUE(wait_for(Kind::connected, 1));
    ASSERT_TRUE(served(1));
    // Answered queries keep the link: one at the connect, then one each refresh interval (waited
    // for by count: a loaded machine may stretch the intervals, which is no fault of the keeper).
    EXPECT_TRUE(run_until(
        io, [&] { return status_queries() >= 3; }, 5s));
    EXPECT_EQ(count(Kind::lost), 0u);

    sim::Faults faults;
    faults.no_status_replies = true;
    simulator->set_faults(faults);
    const auto fault_at = Clock::now();
    ASSERT_TRUE(wait_for(Kind::lost, 1));
    const auto lost = std::find_if(seen.begin(), seen.end(),
                                   [](const Seen& one) { return one.event.kind == Kind::lost; });
    EXPECT_EQ(lost->event.reason, "no answer to a status query within 60 ms");
    // The next query goes out within one interval of the fault, and is given up after the
    // reply timeout.
    EXPECT_LE(lost->at - fault_at, options.refresh_interval + options.reply_timeout + 100ms);
    // The vacuum still takes connections: the keeper is back on a new one, which counts once
    // the vacuum answers on it again.
    ASSERT_TRUE(run_until(io, [&] { return simulator->connections_accepted() >= 2; }));
    EXPECT_EQ(count(Kind::connected), 1u);
    simulator->set_faults({});
    ASSERT_TRUE(wait_for(Kind::connected, 2));
    EXPECT_TRUE(served(simulator->connections_accepted()));
}

// Stopped while waiting to retry, or while connected: nothing is tried after it.
TEST_F(LinkKeeperTest, NothingIsTriedAfterStop) {
    struct Case {
        const char* name;
        bool connected_at_stop;
    };
    std::uint8_t host = 3;
    for (const Case c : {Case{"retrying", false}, Case{"connected", true}}) {
        SCOPED_TRACE(c.name);
        seen.clear();
        start_simulator(host);
        if (!c.connected_at_stop) simulator.reset();  // its port now refuses
        make_keeper(host, fast_options());
        keeper->start();
        ASSERT_TRUE(c.connected_at_stop ? wait_for(Kind::connected, 1) && served(1)
                                        : wait_for(Kind::retrying, 2));
        keeper->stop();
        EXPECT_FALSE(keeper->running());
        const std::size_t events_at_stop = seen.size();
        if (!c.connected_at_stop) start_simulator(host, port);
        const std::size_t queries = status_queries();
        const std::size_t accepted = simulator->connections_accepted();
        // Longer than every delay and interval of the keeper.
        run_for(io, 600ms);
        EXPECT_EQ(seen.size(), events_at_stop);
        EXPECT_EQ(status_queries(), queries);
        EXPECT_EQ(simulator->connections_accepted(), accepted);
        EXPECT_EQ(device->connected(), c.connected_at_stop);
        // Nor is a link that ends after the stop taken up again.
        simulator->close_connections();
        run_for(io, 300ms);
        EXPECT_FALSE(device->connected());
        EXPECT_EQ(simulator->connections_accepted(), accepted);
        keeper.reset();
        ++host;
    }
}

// After a power cut the vacuum answers status queries without data points until asked with a
// refresh: the keeper asks once per connection for the model's data points that the reply
// lacked, and the state is filled by the report that follows. Not again on the same connection,
// however its later replies look; again on the next one.
TEST_F(LinkKeeperTest, StatusReplyWithoutTheModelsDataPointsIsFollowedByOneRefresh) {
    sim::SimulatorOptions sim_options = simulator_options(loopback(Block::link_keeper, 6));
    sim_options.faults.empty_until_refreshed = true;
    simulator = std::make_unique<sim::Simulator>(io.get_executor(), sim_options);
    port = simulator->start();
    LinkKeeperOptions options = fast_options();
    options.data_points = Dustel::data_point_numbers();
    make_keeper(6, options);
    const auto refreshes = [&] {
        std::vector<Json> asked;
        for (const auto& frame : simulator->received())
            if (frame.message.command == Message::UPDATE_DPS_COMMAND)
                asked.push_back(frame.message.payload);
        return asked;
    };
    keeper->start();
    ASSERT_TRUE(wait_for(Kind::connected, 1));
    ASSERT_TRUE(run_until(io, [&] { return device->state() == simulator->dps(); }))
        << device->state().dump();
    ASSERT_EQ(refreshes().size(), 1u);
    EXPECT_EQ(refreshes()[0], Json::parse(R"({"dpId":[1,2,3,5,15,101,102,103,104,106]})"));
    EXPECT_EQ(logs.count_prefix("INFO:dustel.tuya:abc123 (" + loopback(Block::link_keeper, 6) +
                                ":" + std::to_string(port) +
                                ") answered the status query without data points 1, 2, 3, 5, "
                                "15, 101, 102, 103, 104, 106; asking it for them"),
              1u);

    // The fault back: the keeper's own queries are answered empty again, and not refreshed.
    simulator->set_faults(sim_options.faults);
    const std::size_t queries = status_queries();
    ASSERT_TRUE(run_until(io, [&] { return status_queries() >= queries + 3; }));
    EXPECT_EQ(refreshes().size(), 1u);
    EXPECT_EQ(count(Kind::lost), 0u);

    simulator->close_connections();
    ASSERT_TRUE(wait_for(Kind::connected, 2));
    ASSERT_TRUE(run_until(io, [&] { return refreshes().size() == 2; }));
    run_for(io, 3 * options.refresh_interval);
    EXPECT_EQ(refreshes().size(), 2u);
    EXPECT_EQ(device->state(), simulator->dps());
}

// A connection the vacuum does not answer on as itself is an attempt that failed, not a link:
// one that takes connections and closes them (busy with another client), one that takes them
// and says nothing. The keeper tells no connect and no loss for them, and the link comes up
// once the vacuum answers.
TEST_F(LinkKeeperTest, ConnectionsTheVacuumDoesNotAnswerOnAreFailedAttempts) {
    struct Case {
        const char* name;
        bool busy;
        sim::Faults faults;
        std::string reason;
    };
    const std::vector<Case> cases = {
        // Closed with the client's frames unread, the end may be a reset rather than a close.
        {"busy with another client", true, {}, "closed by the device|Connection reset by peer"},
        {"says nothing", false, sim::Faults{.silent = true},
         "no status reply under its local key within 60 ms"},
    };
    std::uint8_t host = 7;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        seen.clear();
        sim::SimulatorOptions sim_options = simulator_options(loopback(Block::link_keeper, host));
        sim_options.single_client = c.busy;
        sim_options.faults = c.faults;
        simulator = std::make_unique<sim::Simulator>(io.get_executor(), sim_options);
        port = simulator->start();
        // Someone else's connection, held.
        asio::ip::tcp::socket other(io);
        if (c.busy) {
            other.connect({asio::ip::make_address(loopback(Block::link_keeper, host)), port});
            ASSERT_TRUE(run_until(io, [&] { return simulator->open_connections() == 1; }));
        }
        make_keeper(host, fast_options());
        std::size_t link_changes = 0;
        const Subscription links =
            device->on_answered([&](const std::uint64_t&) { ++link_changes; });
        keeper->start();
        ASSERT_TRUE(wait_for(Kind::retrying, 4));
        EXPECT_EQ(count(Kind::connected), 0u);
        EXPECT_EQ(count(Kind::lost), 0u);
        EXPECT_EQ(link_changes, 0u);
        EXPECT_FALSE(device->answered());
        EXPECT_GE(simulator->connections_accepted() + simulator->connections_refused(), 3u);
        // Each failed: the first retry announces the second attempt.
        unsigned attempt = 2;
        for (const auto& one : seen) {
            if (one.event.kind != Kind::retrying) continue;
            EXPECT_NE(("|" + c.reason + "|").find("|" + one.event.reason + "|"), std::string::npos)
                << one.event.reason;
            EXPECT_EQ(one.event.attempt, attempt++);
        }

        other.close();
        simulator->set_faults({});
        ASSERT_TRUE(wait_for(Kind::connected, 1));
        EXPECT_TRUE(device->answered());
        EXPECT_EQ(link_changes, 1u);
        keeper->stop();
        keeper.reset();
        ++host;
    }
}

// The vacuum goes away from the address it was found at and announces itself at another one:
// after two failed attempts the keeper listens, and follows it there. Discovery listens on fixed
// ports of every address, so this runs in a child with a network namespace of its own.
[[noreturn]] void follow_alone() {
    if (!enter_own_network_namespace()) std::_Exit(3);
    asio::io_context io;
    const auto vacuum_at = [&](const std::string& address, bool announcing) {
        sim::SimulatorOptions options = simulator_options(address);
        options.port = TuyaDevice::DEFAULT_PORT;
        if (announcing) {
            options.broadcast_address = "127.0.0.1";
            options.broadcast_interval = 50ms;
        }
        auto simulator = std::make_unique<sim::Simulator>(io.get_executor(), options);
        simulator->start();
        return simulator;
    };
    auto first = vacuum_at("127.0.0.2", false);
    auto device = TuyaDevice::create(io.get_executor(), "abc123", "127.0.0.2", KEY,
                                     DeviceOptions{.ping_interval = 100ms, .flush_timeout = 50ms});
    LinkKeeperOptions options = fast_options();
    options.attempts_before_discovery = 2;
    options.discovery_window = 1s;
    options.discovery.probe_address.clear();
    LinkKeeper keeper(device, options);
    std::vector<KeeperEvent> seen;
    const Subscription events = keeper.on_event([&](const KeeperEvent& e) { seen.push_back(e); });
    const auto connections = [&] {
        std::size_t n = 0;
        for (const auto& e : seen) n += e.kind == Kind::connected;
        return n;
    };
    keeper.start();
    if (!run_until(
            io, [&] { return connections() == 1; }, 3s))
        std::_Exit(4);
    first.reset();
    const auto second = vacuum_at("127.0.0.3", true);
    if (!run_until(
            io, [&] { return connections() == 2; }, 5s))
        std::_Exit(5);
    const auto followed = std::find_if(
        seen.begin(), seen.end(), [](const KeeperEvent& e) { return e.kind == Kind::following; });
    const bool ok = followed != seen.end() && followed->address == "127.0.0.3" &&
                    device->host() == "127.0.0.3" && device->connected() &&
                    seen.back().address == "127.0.0.3" &&
                    run_until(
                        io, [&] { return second->connections_accepted() == 1; }, 2s);
    keeper.stop();
    std::_Exit(ok ? 0 : 2);
}

// DHCP gave the vacuum's old address to another device of the same protocol, with its own key:
// it takes the connection and answers pings, but nothing it says decrypts under the vacuum's key.
// Those attempts fail like refused ones, so the keeper listens again and follows the vacuum.
[[noreturn]] void follow_past_another_device() {
    if (!enter_own_network_namespace()) std::_Exit(3);
    asio::io_context io;
    const auto device_at = [&](const std::string& address, const std::string& key,
                               bool announcing) {
        sim::SimulatorOptions options = simulator_options(address);
        options.port = TuyaDevice::DEFAULT_PORT;
        options.local_key = key;
        if (announcing) {
            options.broadcast_address = "127.0.0.1";
            options.broadcast_interval = 50ms;
        }
        auto simulator = std::make_unique<sim::Simulator>(io.get_executor(), options);
        simulator->start();
        return simulator;
    };
    auto first = device_at("127.0.0.2", std::string(KEY), false);
    auto device = TuyaDevice::create(io.get_executor(), "abc123", "127.0.0.2", KEY,
                                     DeviceOptions{.ping_interval = 100ms, .flush_timeout = 50ms});
    LinkKeeperOptions options = fast_options();
    options.attempts_before_discovery = 2;
    options.discovery_window = 1s;
    options.discovery.probe_address.clear();
    LinkKeeper keeper(device, options);
    std::vector<KeeperEvent> seen;
    const Subscription events = keeper.on_event([&](const KeeperEvent& e) { seen.push_back(e); });
    const auto connections = [&] {
        std::size_t n = 0;
        for (const auto& e : seen) n += e.kind == Kind::connected;
        return n;
    };
    keeper.start();
    if (!run_until(
            io, [&] { return connections() == 1; }, 3s))
        std::_Exit(4);
    first.reset();
    const auto other = device_at("127.0.0.2", "fedcba9876543210", false);
    const auto second = device_at("127.0.0.3", std::string(KEY), true);
    if (!run_until(
            io, [&] { return connections() == 2; }, 5s))
        std::_Exit(5);
    const auto followed = std::find_if(
        seen.begin(), seen.end(), [](const KeeperEvent& e) { return e.kind == Kind::following; });
    // The other device was tried and given up on before the keeper listened.
    const bool tried = other->connections_accepted() >= 1 &&
                       std::any_of(seen.begin(), followed, [](const KeeperEvent& e) {
                           return e.kind == Kind::retrying &&
                                  e.reason == "no status reply under its local key within 60 ms";
                       });
    const bool ok = tried && followed != seen.end() && followed->address == "127.0.0.3" &&
                    device->host() == "127.0.0.3" && device->answered() &&
                    seen.back().address == "127.0.0.3" &&
                    run_until(
                        io, [&] { return second->connections_accepted() == 1; }, 2s);
    keeper.stop();
    std::_Exit(ok ? 0 : 2);
}

TEST(LinkKeeperDiscovery, FollowsTheVacuumPastAnotherDeviceAtItsOldAddress) {
    if (!can_make_network_namespaces()) GTEST_SKIP() << "needs root for a network namespace";
    EXPECT_EXIT(follow_past_another_device(), ::testing::ExitedWithCode(0), "");
}

TEST(LinkKeeperDiscovery, FollowsTheVacuumToItsNewAddress) {
    if (!can_make_network_namespaces()) GTEST_SKIP() << "needs root for a network namespace";
    EXPECT_EXIT(follow_alone(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace dustel::test
