// Many set requests with callbacks against the simulated vacuum, which drops the connection
// every 1,000 frames: every frame sent reaches it, every acknowledgement fires its callback
// exactly once, and nothing is left in the dispatch table.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <map>

#include "sim/simulator.hpp"
#include "support/loop_helpers.hpp"
#include "support/loopback.hpp"
#include "support/simulator_options.hpp"
#include "support/test_vectors.hpp"
#include "tuya/client/device.hpp"

namespace dustel::test {
using namespace ::tuya;
namespace {

using namespace std::chrono_literals;

TEST(DeviceSoak, TenThousandSetsAcrossDroppedConnections) {
    constexpr int SETS = 10'000;
    asio::io_context io;
    const std::string address = loopback(Block::device_soak, 1);
    sim::SimulatorOptions options = test::simulator_options(address);
    options.faults.close_after = 1'000;
    sim::Simulator simulator(io.get_executor(), options);
    const auto port = simulator.start();

    auto device = TuyaDevice::create(io.get_executor(), "abc123", address, test::KEY, port);
    std::map<int, int> fired;  // set number -> callbacks fired
    int sent = 0;
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (int i = 0; i < SETS; ++i) {
                Json dps = Json::object();
                dps["104"] = i;
                co_await device->async_set(
                    std::move(dps),
                    [&fired, i](Message, std::shared_ptr<TuyaDevice>) -> asio::awaitable<void> {
                        ++fired[i];
                        co_return;
                    });
                ++sent;
                // One request at a time: wait for its acknowledgement, or for its connection to
                // end.
                const std::uint64_t connection = device->connection_generation();
                while (!fired.contains(i) && device->connected() &&
                       device->connection_generation() == connection)
                    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            }
            done = true;
        },
        asio::detached);
    ASSERT_TRUE(test::run_until(
        io, [&] { return done; }, 60s));
    test::run_until(
        io, [&] { return simulator.received().size() >= static_cast<std::size_t>(SETS); }, 2s);

    // Every set reached the vacuum, in order.
    std::vector<int> received;
    for (const auto& frame : simulator.received())
        if (frame.message.command == Message::SET_COMMAND)
            received.push_back(frame.message.payload["dps"]["104"].get<int>());
    ASSERT_EQ(received.size(), static_cast<std::size_t>(SETS));
    for (int i = 0; i < SETS; ++i) ASSERT_EQ(received[static_cast<std::size_t>(i)], i);

    // Each connection closed on a frame it did not answer; every other set was acknowledged,
    // and every acknowledgement fired its callback once.
    EXPECT_GE(simulator.connections_accepted(), 10u);
    std::size_t unanswered = 0;
    for (int i = 0; i < SETS; ++i) {
        const auto it = fired.find(i);
        if (it == fired.end()) {
            ++unanswered;
        } else {
            ASSERT_EQ(it->second, 1) << "set " << i;
        }
    }
    EXPECT_LE(unanswered, simulator.connections_accepted());
    EXPECT_EQ(device->handler_count(Message::SET_COMMAND), 0u);
    EXPECT_EQ(sent, SETS);
}

}  // namespace
}  // namespace dustel::test
