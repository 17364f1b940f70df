// A long run: 100,000 set requests with callbacks against the simulated vacuum, which drops
// the connection every few thousand frames. Resident memory and heap in use stay flat between
// the first and the last 10,000 commands, every acknowledgement fires its own callback exactly
// once, and no callback is left waiting at the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "sim/device_frame.hpp"
#include "sim/simulator.hpp"
#include "support/log_capture.hpp"
#include "support/loop_helpers.hpp"
#include "support/loopback.hpp"
#include "support/memory_use.hpp"
#include "support/simulator_options.hpp"
#include "support/test_vectors.hpp"
#include "tuya/client/device.hpp"
#include "tuya/client/wrapped_callback.hpp"
#include "tuya/codec/log.hpp"
#include "tuya/codec/payloads.hpp"

namespace dustel::test {
using namespace ::tuya;
namespace {

using namespace std::chrono_literals;

constexpr int SETS = 100'000;
constexpr int SAMPLE = 10'000;
constexpr std::size_t CLOSE_AFTER = 5'000;
// Requests waiting for their acknowledgement at any time: a few in flight keep the socket
// busy, while each acknowledgement still meets only a few waiting callbacks.
constexpr std::size_t WINDOW = 4;
constexpr std::ptrdiff_t FLAT = 1024 * 1024;
// A keep-alive chain holds its connection until it wakes up, so a connection that has ended
// is let go at most an interval later. With the default 10 s the run would end before the
// first of them, and the figures would show that ramp instead of the steady state a run of
// weeks is in.
constexpr auto PING_INTERVAL = 250ms;

// Counts the acknowledgements that arrive, whichever request they answer, and marks each request
// whose acknowledgement came while it still waited: less than two keep-alive intervals after it
// was sent, before which the device never gives a request up. One that comes later (a loaded
// machine may stall that long) finds its request given up, by design, and fires nothing.
class AcknowledgementCounter final : public DispatchHandler {
  public:
    AcknowledgementCounter(const std::vector<std::uint32_t>& sequences,
                           const std::vector<std::chrono::steady_clock::time_point>& sent_at)
        : sequences_(sequences), sent_at_(sent_at), in_time(sequences.size(), 0) {}

    asio::awaitable<void> operator()(Message ack, std::shared_ptr<TuyaDevice>) override {
        ++count;
        const auto found = std::lower_bound(sequences_.begin(), sequences_.end(), ack.sequence);
        if (found != sequences_.end() && *found == ack.sequence) {
            const auto i = static_cast<std::size_t>(found - sequences_.begin());
            if (std::chrono::steady_clock::now() - sent_at_[i] < 2 * PING_INTERVAL) in_time[i] = 1;
        }
        co_return;
    }
    std::size_t count = 0;

  private:
    const std::vector<std::uint32_t>& sequences_;
    const std::vector<std::chrono::steady_clock::time_point>& sent_at_;

  public:
    std::vector<std::uint8_t> in_time;
};

struct Sample {
    std::size_t resident;
    std::size_t heap;
};

Sample sample() {
    return {resident_bytes(), heap_in_use()};
}

// Sequence numbers for the requests, none of them one whose acknowledgement is unreadable.
// Frames are cut at the suffix bytes wherever they occur, and an empty acknowledgement holds
// them early when its CRC begins with AA 55 after the return code 00 00 00 00: about one
// sequence number in 65,536. Such an acknowledgement is logged as two invalid frames and
// fires nothing, which is how the link behaves, but not what this run is about.
std::vector<std::uint32_t> readable_sequences(std::size_t count, std::size_t& skipped) {
    std::vector<std::uint32_t> out;
    // From above 43,605, whose own bytes are the suffix's.
    for (std::uint32_t sequence = 0x10000; out.size() < count; ++sequence) {
        const std::string ack = sim::device_frame(sequence, Message::SET_COMMAND, "");
        if (ack.find(MAGIC_SUFFIX_BYTES) == ack.size() - 4) {
            out.push_back(sequence);
        } else {
            ++skipped;
        }
    }
    return out;
}

TEST(LongSoak, HundredThousandSetsAcrossDroppedConnectionsKeepMemoryFlat) {
    std::size_t skipped = 0;
    const std::vector<std::uint32_t> sequences = readable_sequences(SETS, skipped);

    // Only failures are logged: a line per report would measure the logger. A request sent
    // while the vacuum hangs up meets a closed socket, and that connection's failure is
    // logged; it is counted, anything else is a failure of the test.
    LogCapture logs(log::Level::error);

    asio::io_context io;
    const std::string address = loopback(Block::long_soak, 1);
    sim::SimulatorOptions options = test::simulator_options(address);
    options.keep_received = false;
    options.faults.close_after = CLOSE_AFTER;
    sim::Simulator simulator(io.get_executor(), options);
    const auto port = simulator.start();

    auto device = TuyaDevice::create(io.get_executor(), "abc123", address, test::KEY,
                                     DeviceOptions{.port = port, .ping_interval = PING_INTERVAL});
    // Both allocated before the first sample.
    std::vector<std::chrono::steady_clock::time_point> sent_at(SETS);
    auto acknowledgements = std::make_shared<AcknowledgementCounter>(sequences, sent_at);
    device->add_handler(Message::SET_COMMAND, acknowledgements);

    std::vector<std::uint8_t> fired(SETS, 0);  // allocated before the first sample
    int mismatched = 0;
    std::optional<Sample> first, last;
    bool done = false;
    std::exception_ptr failure;
    const auto started = std::chrono::steady_clock::now();
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            const auto executor = co_await asio::this_coro::executor;
            const auto waiting = [&] { return device->handler_count(Message::SET_COMMAND) - 1; };
            for (int i = 0; i < SETS; ++i) {
                // What async_set sends, but numbered by the test: requests sent within the same
                // millisecond would share a sequence number, and one acknowledgement would fire
                // them all.
                Json dps = Json::object();
                dps["104"] = i;
                const std::uint32_t sequence = sequences[static_cast<std::size_t>(i)];
                // Taken before the device takes its own: never later than the device's.
                sent_at[static_cast<std::size_t>(i)] = std::chrono::steady_clock::now();
                Message request(Message::SET_COMMAND,
                                set_payload("abc123", 1'700'000'000 + i, std::move(dps)), sequence,
                                device.get());
                co_await async_send(
                    std::move(request), device,
                    [&fired, &mismatched, i, sequence](
                        Message reply, std::shared_ptr<TuyaDevice>) -> asio::awaitable<void> {
                        ++fired[static_cast<std::size_t>(i)];
                        mismatched += reply.sequence != sequence;
                        co_return;
                    });
                while (waiting() >= WINDOW) co_await asio::post(executor, asio::use_awaitable);
                if (i + 1 == SAMPLE || i + 1 == SETS) {
                    // Once every request so far is answered, or given up with its connection.
                    while (waiting() > 0) co_await asio::post(executor, asio::use_awaitable);
                    (i + 1 == SAMPLE ? first : last) = sample();
                }
            }
            done = true;
        },
        [&](std::exception_ptr e) { failure = e; });
    const bool finished = test::run_until(
        io, [&] { return done || failure; }, 120s);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // The callbacks of the last acknowledgements run as tasks of their own: the loop runs until
    // each has (bounded), not for a fixed span that a loaded machine may spend elsewhere.
    test::run_until(
        io,
        [&] {
            for (std::size_t i = 0; i < fired.size(); ++i)
                if (acknowledgements->in_time[i] == 1 && fired[i] == 0) return false;
            return true;
        },
        5s);
    const std::string failure_line =
        "ERROR:dustel.tuya:Connection to " + device->display() + " failed: ";
    const std::size_t connection_failures = logs.count_prefix(failure_line);
    std::vector<std::string> other_errors;
    for (const auto& line : logs.lines)
        if (!line.starts_with(failure_line)) other_errors.push_back(line);
    if (failure) std::rethrow_exception(failure);
    ASSERT_TRUE(finished) << "not done after " << seconds << " s";

    const auto resident_growth =
        static_cast<std::ptrdiff_t>(last->resident) - static_cast<std::ptrdiff_t>(first->resident);
    const auto heap_growth =
        static_cast<std::ptrdiff_t>(last->heap) - static_cast<std::ptrdiff_t>(first->heap);
    std::printf(
        "    %d sets in %.2f s (%.1f us each) over %zu connections; %zu connection failures logged;"
        " %zu sequence numbers skipped\n",
        SETS, seconds, seconds * 1e6 / SETS, simulator.connections_accepted(), connection_failures,
        skipped);
    std::printf("    resident memory after %d sets: %zu bytes, after %d: %zu bytes (%+td)\n",
                SAMPLE, first->resident, SETS, last->resident, resident_growth);
    std::printf("    heap in use after %d sets: %zu bytes, after %d: %zu bytes (%+td)\n", SAMPLE,
                first->heap, SETS, last->heap, heap_growth);
    RecordProperty("seconds", std::to_string(seconds));
    RecordProperty("resident_first", std::to_string(first->resident));
    RecordProperty("resident_last", std::to_string(last->resident));
    RecordProperty("heap_first", std::to_string(first->heap));
    RecordProperty("heap_last", std::to_string(last->heap));

    EXPECT_LT(heap_growth, FLAT);
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer holds freed blocks in quarantine (256 MB by default) before reusing
    // them, so resident memory grows by design there; its heap count above stays exact.
    std::printf("    resident memory not checked under AddressSanitizer\n");
#else
    EXPECT_LT(resident_growth, FLAT);
#endif

    // The vacuum closed each connection on a frame it left unanswered, and ignored what came
    // after it on that connection; every acknowledgement fired exactly one callback, its own,
    // and only the requests left unanswered have none.
    EXPECT_GE(simulator.connections_accepted(), static_cast<std::size_t>(SETS) / CLOSE_AFTER);
    EXPECT_EQ(mismatched, 0);
    std::size_t total = 0, unanswered = 0;
    for (std::size_t i = 0; i < fired.size(); ++i) {
        ASSERT_LE(fired[i], 1) << "set " << i;
        total += fired[i];
        unanswered += fired[i] == 0;
    }
    EXPECT_LE(total, acknowledgements->count);
    std::size_t lost = 0;
    for (std::size_t i = 0; i < fired.size(); ++i)
        lost += acknowledgements->in_time[i] == 1 && fired[i] == 0;
    EXPECT_EQ(lost, 0u) << "acknowledged while waiting, and no callback fired";
    EXPECT_LE(unanswered, simulator.connections_accepted() * WINDOW);
    EXPECT_EQ(device->handler_count(Message::SET_COMMAND), 1u);  // the counter alone
    EXPECT_EQ(device->handler_count(Message::GET_COMMAND), 1u);
    EXPECT_LE(connection_failures, simulator.connections_accepted());
    for (const auto& line : other_errors) ADD_FAILURE() << line;
}

}  // namespace
}  // namespace dustel::test
