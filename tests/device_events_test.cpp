// What a device tells instead of being polled: its link's changes and its reports, to
// subscribers that may leave while they are told; and the reply wait that ends with the
// connection its request went out on.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <vector>

#include "sim/simulator.hpp"
#include "support/log_capture.hpp"
#include "support/loop_helpers.hpp"
#include "support/loopback.hpp"
#include "support/simulator_options.hpp"
#include "tuya/client/device.hpp"
#include "tuya/client/reply_wait.hpp"
#include "tuya/client/subscription.hpp"

namespace dustel::test {
using namespace ::tuya;
namespace {

using namespace std::chrono_literals;

constexpr auto EVENTS_PING_EVERY = 100ms;

TEST(Subscribers, SubscribersMayComeAndGoWhileTold) {
    LogCapture logs;
    Subscribers<int> subscribers;
    std::vector<std::string> told;
    Subscription first, second, third, fourth, late;
    first = subscribers.subscribe([&](const int& n) {
        told.push_back("first " + std::to_string(n));
        first.reset();  // leaves during its own call
    });
    second = subscribers.subscribe([&](const int& n) {
        told.push_back("second " + std::to_string(n));
        third.reset();  // the third is not told any more
        if (!late)
            late = subscribers.subscribe(
                [&](const int& m) { told.push_back("late " + std::to_string(m)); });
    });
    third =
        subscribers.subscribe([&](const int& n) { told.push_back("third " + std::to_string(n)); });
    fourth = subscribers.subscribe([&](const int&) -> void { throw std::runtime_error("broken"); });
    subscribers.notify(1);
    EXPECT_EQ(told, (std::vector<std::string>{"first 1", "second 1"}));
    EXPECT_EQ(logs.count("ERROR:dustel.tuya:A subscriber failed: broken\n"), 1u);

    told.clear();
    subscribers.notify(2);
    EXPECT_EQ(told, (std::vector<std::string>{"second 2", "late 2"}));
    EXPECT_EQ(subscribers.size(), 3u);  // second, fourth, late

    // A handle that outlives its list ends nothing, and fails nothing.
    auto list = std::make_unique<Subscribers<int>>();
    Subscription orphan = list->subscribe([](const int&) {});
    list.reset();
    orphan.reset();
    EXPECT_FALSE(orphan);
}

asio::awaitable<void> wait_for(std::shared_ptr<ReplyWait> waiting, std::chrono::milliseconds limit,
                               std::shared_ptr<TuyaDevice> device, ReplyOutcome& outcome) {
    outcome = co_await waiting->wait(limit, std::move(device));
}

asio::awaitable<void> set_and_wait(std::shared_ptr<TuyaDevice> device, Json dps,
                                   std::shared_ptr<ReplyWait> waiting,
                                   std::chrono::milliseconds limit, ReplyOutcome& outcome) {
    co_await device->async_set(std::move(dps), waiting->callback());
    outcome = co_await waiting->wait(limit, device);
}

class DeviceEvents : public ::testing::Test {
  protected:
    void start(std::uint8_t host, ProtocolVersion version = VERSION_3_3,
               const sim::Faults& faults = {},
               std::chrono::milliseconds ping_interval = EVENTS_PING_EVERY) {
        sim::SimulatorOptions options = simulator_options(loopback(Block::device_events, host));
        options.version = version;
        options.faults = faults;
        simulator = std::make_unique<sim::Simulator>(io.get_executor(), options);
        const auto port = simulator->start();
        device = TuyaDevice::create(io.get_executor(), "abc123", options.address, KEY,
                                    DeviceOptions{.port = port,
                                                  .version = version,
                                                  .ping_interval = ping_interval,
                                                  .flush_timeout = EVENTS_PING_EVERY});
        links = device->on_link([this](const LinkEvent& event) {
            link_events.push_back(event);
            // Told after the device's own state has changed.
            EXPECT_EQ(device->connected(), event.connected);
        });
        reports = device->on_report([this](const ReportEvent& event) {
            report_events.push_back(event);
            const Json state = device->state();
            for (const auto& [id, value] : event.dps.items())
                EXPECT_TRUE(state.contains(id) && state[id] == value) << "told before the merge";
        });
    }

    void connect() { run_task(io, device->async_connect()); }

    asio::io_context io;
    LogCapture logs;
    std::unique_ptr<sim::Simulator> simulator;
    std::shared_ptr<TuyaDevice> device;
    Subscription links, reports;
    std::vector<LinkEvent> link_events;
    std::vector<ReportEvent> report_events;
};

// However a connection ends, its subscribers hear of it once, with why.
TEST_F(DeviceEvents, EveryEndOfTheLinkIsToldWithItsReason) {
    struct Case {
        const char* name;
        std::function<void()> end;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"the device closes", [this] { simulator->close_connections(); }, "closed by the device"},
        {"pongs stop",
         [this] {
             sim::Faults faults;
             faults.no_pongs = true;
             simulator->set_faults(faults);
         },
         "no pong within 100 ms"},
        {"the client disconnects", [this] { run_task(io, device->async_disconnect()); },
         "disconnected by the client"},
    };
    std::uint8_t host = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        link_events.clear();
        start(host++);
        connect();
        ASSERT_EQ(link_events.size(), 1u);
        EXPECT_TRUE(link_events[0].connected);
        EXPECT_EQ(link_events[0].generation, device->connection_generation());
        // The simulator takes the connection on a later turn than the connect returns.
        ASSERT_TRUE(run_until(io, [&] { return simulator->received().size() >= 2; }));
        c.end();
        ASSERT_TRUE(run_until(
            io, [&] { return link_events.size() >= 2; }, 2s));
        EXPECT_FALSE(link_events[1].connected);
        EXPECT_EQ(link_events[1].reason, c.reason);
        EXPECT_EQ(link_events[1].generation, link_events[0].generation);
        // A further disconnect of a disconnected device is no change.
        run_task(io, device->async_disconnect());
        run_for(io, 3 * EVENTS_PING_EVERY);
        EXPECT_EQ(link_events.size(), 2u);
    }
}

// Status replies (10, or 16 from 3.4 on, wrapped) and reports (8) reach the subscribers from the
// one place that merges them.
TEST_F(DeviceEvents, StatusRepliesAndReportsAreToldAfterTheMerge) {
    struct Case {
        ProtocolVersion version;
        std::uint32_t status_command;
    };
    std::uint8_t host = 10;
    for (const Case c :
         {Case{VERSION_3_3, Message::GET_COMMAND}, Case{VERSION_3_4, Message::GET_COMMAND_NEW},
          Case{VERSION_3_5, Message::GET_COMMAND_NEW}}) {
        SCOPED_TRACE(c.version.text());
        report_events.clear();
        start(host++, c.version);
        connect();
        ASSERT_TRUE(run_until(io, [&] { return report_events.size() == 1; }));
        EXPECT_EQ(report_events[0].command, c.status_command);
        EXPECT_EQ(report_events[0].dps, device->state());  // a status reply carries them all
        ASSERT_TRUE(device->last_heard().has_value());
        EXPECT_LE(report_events[0].time, *device->last_heard());

        simulator->push_report(Json{{"15", "standby"}});
        ASSERT_TRUE(run_until(io, [&] { return report_events.size() == 2; }));
        EXPECT_EQ(report_events[1].command, Message::GRATUITOUS_UPDATE);
        EXPECT_EQ(report_events[1].dps, (Json{{"15", "standby"}}));

        reports.reset();
        simulator->push_report(Json{{"15", "charging"}});
        ASSERT_TRUE(run_until(io, [&] { return device->state().at("15") == "charging"; }));
        EXPECT_EQ(report_events.size(), 2u) << "told after the subscription ended";
        run_task(io, device->async_disconnect());
    }
}

// A wait for an acknowledgement gives one outcome: accepted, refused with its code, the
// connection ended (at once, not at the limit), or no answer within the limit.
TEST_F(DeviceEvents, ReplyWaitOutcomes) {
    constexpr auto LIMIT = 3s;
    struct Case {
        const char* name;
        sim::Faults faults;
        ReplyOutcome::Kind kind;
        std::uint32_t return_code;
        std::string reason;
        std::chrono::milliseconds limit;
    };
    sim::Faults refusing, closing, silent_sets;
    refusing.refuse_sets = 2;
    closing.close_after = 3;  // ping, status query, then the set: closed unanswered
    silent_sets.delay = 10s;  // answers come, but far too late; pings are not needed meanwhile
    const std::vector<Case> cases = {
        {"accepted", {}, ReplyOutcome::Kind::replied, 0, "", LIMIT},
        {"refused", refusing, ReplyOutcome::Kind::refused, 2, "", LIMIT},
        {"connection ended", closing, ReplyOutcome::Kind::connection_ended, 0,
         "closed by the device", LIMIT},
        {"no answer", silent_sets, ReplyOutcome::Kind::timed_out, 0, "", 300ms},
    };
    std::uint8_t host = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Late pongs must not end the link of the case without an answer first.
        start(host++, VERSION_3_3, c.faults,
              c.kind == ReplyOutcome::Kind::timed_out ? 10s : EVENTS_PING_EVERY);
        connect();
        ASSERT_TRUE(run_until(io, [&] { return simulator->received().size() >= 2; }));
        const auto waiting = ReplyWait::create(io.get_executor());
        ReplyOutcome outcome;
        const auto started = std::chrono::steady_clock::now();
        run_task(io, set_and_wait(device, Json{{"2", false}}, waiting, c.limit, outcome), 10s);
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(outcome.kind, c.kind);
        EXPECT_EQ(outcome.return_code, c.return_code);
        EXPECT_EQ(outcome.reason, c.reason);
        EXPECT_EQ(outcome.reply.has_value(),
                  c.kind == ReplyOutcome::Kind::replied || c.kind == ReplyOutcome::Kind::refused);
        if (c.kind == ReplyOutcome::Kind::timed_out) {
            EXPECT_GE(took, c.limit);
        } else {
            EXPECT_LT(took, 1s);
        }
        run_task(io, device->async_disconnect());
    }
}

// A wait that starts once the connection has ended, and one that is cancelled, end at once.
TEST_F(DeviceEvents, ReplyWaitOnAnEndedConnectionOrCancelledEndsAtOnce) {
    start(30);
    connect();
    run_task(io, device->async_disconnect());
    const auto late = ReplyWait::create(io.get_executor());
    ReplyOutcome outcome;
    run_task(io, wait_for(late, 10s, device, outcome), 1s);
    EXPECT_EQ(outcome.kind, ReplyOutcome::Kind::connection_ended);

    const auto cancelled = ReplyWait::create(io.get_executor());
    cancelled->cancel();
    run_task(io, wait_for(cancelled, 10s, nullptr, outcome), 1s);
    EXPECT_EQ(outcome.kind, ReplyOutcome::Kind::cancelled);
}

}  // namespace
}  // namespace dustel::test
