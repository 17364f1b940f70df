// The device connection against a scripted loopback peer, with a shortened keep-alive.
#include "tuya/client/device.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <system_error>

#include "sim/device_frame.hpp"
#include "support/encrypted_frame.hpp"
#include "support/log_capture.hpp"
#include "support/loop_helpers.hpp"
#include "support/loopback.hpp"
#include "support/raw_listener.hpp"
#include "support/scripted_peer.hpp"
#include "tuya/client/background.hpp"
#include "tuya/client/wrapped_callback.hpp"
#include "tuya/codec/errors.hpp"

namespace dustel::test {
using namespace ::tuya;
namespace {

using namespace std::chrono_literals;

// Every timed test counts in multiples of this, so they scale together when it changes. It must
// stay well above the fixed 10 ms and 50 ms pauses used below, or a keep-alive ping or timeout
// would fall in the middle of them.
constexpr auto INTERVAL = 200ms;

// Nothing here runs on a thread of its own: the device and the peer make progress only while a
// helper (run_task, run_until, run_for) runs `io`. Whatever a test checks must therefore have had
// loop time first.
class DeviceTest : public ::testing::Test {
  protected:
    /// A peer on this file's loopback address `host`, and a device for it.
    void start(std::uint8_t host = 1) {
        // The address comes first because the peer, the device and display() all read it, and the
        // device needs the port the peer was given. A second call replaces both peer and device.
        address = loopback(Block::device, host);
        peer = std::make_unique<ScriptedPeer>(io, address);
        device = TuyaDevice::create(io.get_executor(), "abc123", address, test::KEY,
                                    DeviceOptions{.port = peer->port(), .ping_interval = INTERVAL});
    }

    // The callback captures the fixture and notes the device's state at the moment it runs, so a
    // test can tell whether the state was merged before or after the callback.
    ReplyCallback recorder() {
        return [this](Message message, std::shared_ptr<TuyaDevice> from) -> asio::awaitable<void> {
            replies.push_back(message);
            states_seen.push_back(from->state());
            co_return;
        };
    }

    // Runs the loop until the connect itself is complete. The ping and the status query go out
    // separately, so a test that reads them must still wait with frames_arrive().
    void connect(ReplyCallback callback = {}) {
        run_task(io, device->async_connect(std::move(callback)));
    }

    /// Starts and connects; says whether the connect's ping and status query arrive.
    bool start_connected() {
        start();
        connect();
        return frames_arrive(0, 2);
    }

    /// Says whether the device finds the link gone within a second.
    bool disconnects() {
        return run_until(
            io, [&] { return !device->connected(); }, 1s);
    }

    /// Waits until link `link` has received `n` frames.
    bool frames_arrive(std::size_t link, std::size_t n) {
        // Links are numbered in the order of connection: 0 is the first, 1 the first reconnect.
        // The size is tested first because the peer may not have accepted that link yet when the
        // predicate runs.
        return run_until(
            io, [&] { return peer->links.size() > link && peer->links[link]->frames.size() >= n; });
    }
    // Throws for a link that does not exist yet. The vector grows while the loop runs, so tests
    // copy a Message they need later rather than hold a reference into it.
    const std::vector<Message>& frames(std::size_t link) { return peer->links.at(link)->frames; }

    // Builds by hand the form the device uses for itself in its log lines, so the expected lines
    // do not depend on the device's own display().
    std::string display() const {
        return "abc123 (" + address + ":" + std::to_string(peer->port()) + ")";
    }

    // Declared first so that it is destroyed last: the peer and the device below hold sockets and
    // timers that belong to this context.
    asio::io_context io;
    LogCapture logs;
    std::string address;
    std::unique_ptr<ScriptedPeer> peer;
    std::shared_ptr<TuyaDevice> device;
    std::vector<Message> replies;
    // Runs parallel to `replies`: entry i is the device's state as the callback for reply i saw
    // it.
    std::vector<Json> states_seen;
};

// Follows one connect from end to end: a ping, then the query, then a reply that both updates the
// state and fires the callback given to async_connect.
TEST_F(DeviceTest, ConnectPingsThenQueriesAndMergesTheStatusReply) {
    start();
    connect(recorder());
    EXPECT_TRUE(device->connected());
    ASSERT_TRUE(frames_arrive(0, 2));
    EXPECT_EQ(frames(0)[0].command, Message::PING_COMMAND);
    EXPECT_EQ(frames(0)[0].sequence, 0u);
    const Message query = frames(0)[1];
    EXPECT_EQ(query.command, Message::GET_COMMAND);
    EXPECT_EQ(query.payload.dump(), R"({"gwId":"abc123","devId":"abc123"})");

    // The reply repeats the query's sequence number, which is how the device matches it to the
    // waiting callback. Command 10 is the 0xa in the repr below.
    const std::string reply =
        encrypted_frame(query.sequence, 10, R"({"devId":"abc123","dps":{"1":true,"5":"auto"}})");
    peer->write(0, reply);
    ASSERT_TRUE(run_until(io, [&] { return replies.size() == 1; }));
    EXPECT_EQ(device->state().dump(), R"({"1":true,"5":"auto"})");
    // The state update ran before the callback for the same frame.
    EXPECT_EQ(states_seen.at(0).dump(), R"({"1":true,"5":"auto"})");
    EXPECT_EQ(replies[0].repr(),
              "Message(0xa, {'devId': 'abc123', 'dps': {'1': True, '5': 'auto'}}, " +
                  std::to_string(query.sequence) + ", None)");
    EXPECT_EQ(logs.count("DEBUG:dustel.tuya:Connecting to " + display() + "\n"), 1u);

    peer->write(0, reply);  // the one-shot callback has left the table
    run_for(io, 50ms);
    EXPECT_EQ(replies.size(), 1u);
}

// An acknowledgement must match the request's sequence number, not just its command, and it uses
// the callback up. The handler count shows both: it stays at 1 after the wrong number and falls to
// 0 after the right one.
TEST_F(DeviceTest, SetCallbackFiresOnceForItsOwnSequence) {
    start(4);
    connect();
    run_task(io, device->async_set(Json{{"2", false}}, recorder()));
    ASSERT_TRUE(frames_arrive(0, 3));
    const Message set = frames(0)[2];
    EXPECT_EQ(set.command, Message::SET_COMMAND);
    EXPECT_EQ(set.payload["dps"].dump(), R"({"2":false})");
    EXPECT_EQ(set.payload["devId"], "abc123");
    EXPECT_EQ(set.payload["uid"], "");
    // The timestamp is in whole seconds since the epoch. The tolerance of 5 covers a slow run
    // between sending and checking.
    EXPECT_NEAR(set.payload["t"].get<double>(),
                std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count(),
                5);

    peer->write(0, sim::device_frame(set.sequence + 1, 7, ""));  // someone else's acknowledgement
    run_for(io, 50ms);
    EXPECT_TRUE(replies.empty());
    EXPECT_EQ(device->handler_count(Message::SET_COMMAND), 1u);

    peer->write(0, sim::device_frame(set.sequence, 7, ""));
    ASSERT_TRUE(run_until(io, [&] { return replies.size() == 1; }));
    EXPECT_EQ(replies[0].repr(), "Message(0x7, b'', " + std::to_string(set.sequence) + ", None)");
    EXPECT_EQ(device->handler_count(Message::SET_COMMAND), 0u);

    peer->write(0, sim::device_frame(set.sequence, 7, ""));  // a duplicate fires nothing
    run_for(io, 50ms);
    EXPECT_EQ(replies.size(), 1u);
}

// Requests sent within one millisecond (two clients of dustel's socket, or its last pause and go
// home) each get a number of their own, so one acknowledgement completes one request only.
TEST_F(DeviceTest, BackToBackRequestsHaveIncreasingSequencesAndEachAckFiresItsOwn) {
    start(5);
    connect();
    ASSERT_TRUE(frames_arrive(0, 2));  // the ping and the status query
    std::vector<int> fired;
    // Each callback holds its own number by value, so `fired` tells which request was completed
    // and not merely that one was.
    const auto numbered = [&](int i) -> ReplyCallback {
        return [&fired, i](Message, std::shared_ptr<TuyaDevice>) -> asio::awaitable<void> {
            fired.push_back(i);
            co_return;
        };
    };
    std::vector<ReplyCallback> callbacks;
    for (int i = 0; i < 5; ++i) callbacks.push_back(numbered(i));
    // The device and the callbacks are passed as parameters, which are moved into the coroutine
    // frame. Captures would stay in the closure object and be valid only as long as that lives.
    run_task(io,
             [](std::shared_ptr<TuyaDevice> d,
                std::vector<ReplyCallback> callbacks) -> asio::awaitable<void> {
                 for (std::size_t i = 0; i < callbacks.size(); ++i) {
                     Json dps = Json::object();  // GCC 12 builds no initializer list in a coroutine
                     dps["104"] = i;
                     co_await d->async_set(std::move(dps), std::move(callbacks[i]));
                 }
                 co_await d->async_get();
             }(device, std::move(callbacks)));
    // Eight frames: the ping, the status query, five sets and the final get.
    ASSERT_TRUE(frames_arrive(0, 8));
    std::vector<std::uint32_t> sequences;
    // Starts at 1 to leave out the ping, which carries sequence 0. The other seven must rise
    // strictly, since an equal pair would let one acknowledgement match two requests.
    for (std::size_t i = 1; i < 8; ++i) sequences.push_back(frames(0)[i].sequence);
    for (std::size_t i = 1; i < sequences.size(); ++i)
        EXPECT_GT(sequences[i], sequences[i - 1]) << "request " << i;

    // Index 4 is the third set because the ping and the query take 0 and 1 and the sets take 2 to
    // 6. That set has i = 2, hence the expected {2}, and four of the five callbacks stay
    // registered.
    peer->write(0, sim::device_frame(frames(0)[4].sequence, 7, ""));  // the third set's
    ASSERT_TRUE(run_until(io, [&] { return !fired.empty(); }));
    // Goes on running after the first callback so that a wrong second one would have time to show.
    run_for(io, 50ms);
    EXPECT_EQ(fired, std::vector<int>{2});
    EXPECT_EQ(device->handler_count(Message::SET_COMMAND), 4u);
}

// The device must rebuild frames from a byte stream whatever the size of each read, and merge each
// report into the state it already has.
TEST_F(DeviceTest, ReportsMergeInPlaceInFirstArrivalOrder) {
    ASSERT_TRUE(start_connected());
    const std::string status = encrypted_frame(frames(0)[1].sequence, 10,
                                               R"({"devId":"abc123","dps":{"1":true,"5":"auto"}})");
    const std::string report =
        encrypted_frame(0, 8, R"({"devId":"abc123","dps":{"15":"Running"}})");
    const std::string second =
        encrypted_frame(0, 8, R"({"devId":"abc123","dps":{"5":"Spot","101":true}})");
    // Split at awkward places, with two frames in one write.
    peer->write(0, status.substr(0, 7));
    // The pause lets the device read the first 7 bytes by themselves, before the rest of the frame
    // is there.
    run_for(io, 10ms);
    peer->write(0, status.substr(7) + report.substr(0, report.size() - 2));
    run_for(io, 10ms);
    // This write finishes the report with its last two bytes and carries the whole next frame, so
    // one read can complete two frames.
    peer->write(0, report.substr(report.size() - 2) + second);
    ASSERT_TRUE(run_until(
        io, [&] { return device->state().size() == 4 && device->state()["5"] == "Spot"; }));
    // Id 5 keeps its second place although its value came again in the last report: an update
    // replaces the value and does not move the key. The dump compares that order as well as the
    // values.
    EXPECT_EQ(device->state().dump(), R"({"1":true,"5":"Spot","15":"Running","101":true})");
    EXPECT_EQ(logs.lines.back(), "INFO:dustel.tuya:Received updated state " + display() +
                                     ": {'1': True, '5': 'Spot', '15': 'Running', '101': True}\n");

    // Changing the returned object must not reach the device, so state() has to hand out a copy.
    Json copy = device->state();
    copy["1"] = false;
    copy["999"] = 1;
    EXPECT_EQ(device->state().dump(), R"({"1":true,"5":"Spot","15":"Running","101":true})");

    // A report without an object under "dps" fails its handler task only.
    peer->write(0, encrypted_frame(0, 8, R"({"devId":"abc123"})"));
    peer->write(0, encrypted_frame(0, 8, R"({"dps":{"15":"Charging"}})"));
    // The later report is still merged, which shows that the failed handler stopped neither the
    // read loop nor the handlers of later frames.
    ASSERT_TRUE(run_until(io, [&] { return device->state()["15"] == "Charging"; }));
    EXPECT_EQ(logs.count_prefix("ERROR:dustel.tuya:Background task failed"), 1u);
}

// Ids beyond the limit are dropped and counted in one log line, so a peer cannot make the state
// grow without bound.
TEST_F(DeviceTest, DataPointsAreLimited) {
    ASSERT_TRUE(start_connected());
    std::string many = R"({"dps":{)";
    // Writes "0":0,"1":1 and so on, with a comma before every entry but the first. With a limit of
    // 1,024 that makes 1,124 ids: 0 to 1023 are kept and the last 100 are ignored.
    for (std::size_t i = 0; i < TuyaDevice::MAX_DATA_POINTS + 100; ++i)
        many += (i ? ",\"" : "\"") + std::to_string(i) + "\":" + std::to_string(i);
    many += "}}";
    peer->write(0, encrypted_frame(0, 8, many));
    ASSERT_TRUE(
        run_until(io, [&] { return device->state().size() == TuyaDevice::MAX_DATA_POINTS; }));
    EXPECT_EQ(logs.count("ERROR:dustel.tuya:Ignored 100 new data points from " + display() +
                         ": it already has 1024\n"),
              1u);
    // Known ids still take new values.
    peer->write(0, encrypted_frame(0, 8, R"({"dps":{"5":"Spot","9999":1}})"));
    // Id 5 was among those kept, so its value may change; 9999 is new and finds the map full. Both
    // come in one report, so once 5 has changed the size check below speaks for 9999 too.
    ASSERT_TRUE(run_until(io, [&] { return device->state()["5"] == "Spot"; }));
    EXPECT_EQ(device->state().size(), TuyaDevice::MAX_DATA_POINTS);
    EXPECT_FALSE(device->state().contains("9999"));
}

TEST_F(DeviceTest, SilentDeviceIsDisconnectedAfterOneInterval) {
    start();
    // Taken before the connect, so the time measured includes it and cannot come out shorter than
    // the keep-alive's own wait.
    const auto started = std::chrono::steady_clock::now();
    connect();
    const std::string line = "DEBUG:dustel.tuya:Disconnected from " + display() + "\n";
    ASSERT_TRUE(run_until(io, [&] { return logs.count(line) == 1; }));
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(device->connected());
    // The ping goes out on connecting and its answer is looked for one interval later. Reaching
    // two intervals would mean that the device had let a second round pass.
    EXPECT_GE(elapsed, INTERVAL);
    EXPECT_LT(elapsed, 2 * INTERVAL);
    EXPECT_EQ(device->last_pong(), 0.0);
}

TEST_F(DeviceTest, AnsweredPingsKeepTheLinkUp) {
    start();
    peer->answer_pings = true;
    connect();
    // 3.5 intervals are 700 ms, with pings due at about 0, 200, 400 and 600 ms. Stopping halfway
    // between two pings leaves time for the last answer and keeps the count clear of a boundary.
    run_for(io, 7 * INTERVAL / 2);  // half an interval after the fourth ping
    EXPECT_TRUE(device->connected());
    EXPECT_GE(frames(0).size(), 5u);  // the query and four pings
    EXPECT_GE(device->last_pong(), *device->last_ping());
}

TEST_F(DeviceTest, DeviceClosingLeadsToAReconnectOnTheNextSend) {
    ASSERT_TRUE(start_connected());
    peer->close(0);
    // The end of the stream disconnects at once, so no send goes into the void.
    ASSERT_TRUE(disconnects());
    EXPECT_EQ(logs.count("DEBUG:dustel.tuya:Disconnected from " + display() + "\n"), 1u);
    EXPECT_EQ(logs.count_prefix("ERROR:"), 0u);

    // async_set finds no connection and opens one itself before sending.
    run_task(io, device->async_set(Json{{"2", true}}));
    ASSERT_TRUE(frames_arrive(1, 3));
    // The set that caused the reconnect goes out ahead of the ping and the query which every
    // connect starts, so a command is not held up by them.
    EXPECT_EQ(frames(1)[0].command, Message::SET_COMMAND);
    EXPECT_EQ(frames(1)[1].command, Message::PING_COMMAND);
    EXPECT_EQ(frames(1)[2].command, Message::GET_COMMAND);
}

// A stop after the link has dropped: the final command reconnects, and the disconnect right
// after it must be the end. The status query and ping that the reconnect started belong to that
// connection, so they must not open a third one.
TEST_F(DeviceTest, NothingConnectsAfterTheFinalDisconnect) {
    ASSERT_TRUE(start_connected());
    peer->close(0);
    ASSERT_TRUE(disconnects());

    Json go_home = Json::object();
    go_home["101"] = true;
    run_task(io, [](std::shared_ptr<TuyaDevice> d, Json dps) -> asio::awaitable<void> {
        co_await d->async_set(std::move(dps));
        co_await d->async_disconnect();
        co_await d->async_wait_closed();
    }(device, go_home));
    // Two intervals give any leftover keep-alive or query task time to wake up and, if it were
    // still active, to connect again.
    run_for(io, 2 * INTERVAL);
    EXPECT_EQ(peer->links.size(), 2u);
    ASSERT_TRUE(frames_arrive(1, 1));
    // The set alone reached the second link: the disconnect came before the ping and the query of
    // that connection could be sent, and they were dropped with it.
    ASSERT_EQ(frames(1).size(), 1u);
    EXPECT_EQ(frames(1)[0].command, Message::SET_COMMAND);
    EXPECT_EQ(logs.count_prefix("DEBUG:dustel.tuya:Connecting to"), 2u);
    EXPECT_FALSE(device->connected());
}

// Unlike an orderly close, which logs no error, a reset is logged with the platform's text for it.
// Both end in the same single "Disconnected" line.
TEST_F(DeviceTest, ResetIsAReadErrorAndDisconnects) {
    ASSERT_TRUE(start_connected());
    peer->reset(0);
    ASSERT_TRUE(disconnects());
    EXPECT_EQ(logs.count("ERROR:dustel.tuya:Connection to " + display() +
                         " failed: Connection reset by peer\n"),
              1u);
    EXPECT_EQ(logs.count("DEBUG:dustel.tuya:Disconnected from " + display() + "\n"), 1u);
}

TEST_F(DeviceTest, BadFramesAreLoggedAndSkipped) {
    ASSERT_TRUE(start_connected());
    std::string bad_crc = encrypted_frame(0, 8, R"({"dps":{"1":false}})");
    // Flips one bit in the 8-byte trailer, just before its last four bytes. The length field is
    // untouched, so the device still finds the end of the frame and only the checksum fails.
    bad_crc[bad_crc.size() - 5] ^= 0x01;
    peer->write(0, bad_crc);
    // This frame has a valid checksum, but its two payload bytes cannot be decrypted, so it fails
    // one step later than the one before.
    peer->write(0, sim::device_frame(0, 8, "\xff\xfe"));
    // A good frame after the two bad ones shows that each was consumed to its exact end and the
    // stream is still in step.
    peer->write(0, encrypted_frame(0, 8, R"({"dps":{"1":true}})"));
    ASSERT_TRUE(run_until(io, [&] { return device->state().contains("1"); }));
    EXPECT_EQ(
        logs.count("ERROR:dustel.tuya:Invalid message from " + display() + ": CRC check failed\n"),
        1u);
    EXPECT_EQ(logs.count("ERROR:dustel.tuya:Failed to decrypt message from " + display() + "\n"),
              1u);
    EXPECT_TRUE(device->connected());
}

TEST_F(DeviceTest, FrameOf65540BytesIsReadWholeAndOneMoreEndsTheLoop) {
    ASSERT_TRUE(start_connected());
    const auto frame_of = [](std::size_t total, const std::string& value_char) {
        // Plain JSON after the return code, sized so the whole frame has `total` bytes.
        const std::string head = R"({"dps":{"1":")";
        const std::string tail = R"("}})";
        // The framing takes 28 bytes (16 of header, 4 of return code, 8 of trailer) and the JSON
        // around the value 16 more. For 65,540 that leaves 65,512. `value_char` must be a single
        // byte, and a `total` below 44 would wrap round.
        const std::size_t fill = total - 16 - 4 - 8 - head.size() - tail.size();
        std::string value;
        for (std::size_t i = 0; i < fill; ++i) value += value_char;
        return sim::device_frame(0, 8, head + value + tail);
    };
    const std::string largest = frame_of(65'540, "a");
    ASSERT_EQ(largest.size(), 65'540u);
    peer->write(0, largest);
    ASSERT_TRUE(run_until(io, [&] { return device->state().contains("1"); }));
    EXPECT_EQ(device->state()["1"].get<std::string>().size(), 65'540u - 16 - 4 - 8 - 16);

    // One byte over the limit ends the link instead of being skipped like a bad frame. The state
    // keeps the value of 'a' characters, and no error is logged.
    peer->write(0, frame_of(65'541, "b"));
    ASSERT_TRUE(disconnects());
    EXPECT_EQ(device->state()["1"].get<std::string>()[0], 'a');
    EXPECT_EQ(logs.count_prefix("ERROR:"), 0u);
}

TEST_F(DeviceTest, RefusedConnectIsThePlatformError) {
    unsigned short port;
    {
        // Port 0 lets the system choose a free port. The acceptor closes at the end of this block,
        // so nothing listens on that port and the connect is refused at once.
        asio::ip::tcp::acceptor closed(io, {asio::ip::make_address(loopback(Block::device, 2)), 0});
        port = closed.local_endpoint().port();
    }
    auto refused = TuyaDevice::create(io.get_executor(), "abc123", loopback(Block::device, 2),
                                      test::KEY, port);
    try {
        run_task(io, refused->async_connect());
        FAIL() << "connected";
    } catch (const std::system_error& e) {
        // Compared against the system category and the bare errno text, so the error must reach
        // the caller as the platform gave it, with no prefix added.
        EXPECT_EQ(e.code(), std::error_code(ECONNREFUSED, std::system_category()));
        EXPECT_STREQ(e.what(), "Connection refused");
    }
    EXPECT_FALSE(refused->connected());
    // A send that had to connect fails alike, and leaves no callback behind.
    EXPECT_THROW(run_task(io, refused->async_set(Json{{"2", true}}, recorder())),
                 std::system_error);
    // The callback must not outlive the failed send, since no reply could ever come to remove it.
    EXPECT_EQ(refused->handler_count(Message::SET_COMMAND), 0u);
}

TEST_F(DeviceTest, ConnectTimesOutOnAFullBacklog) {
    // A listener that never accepts, with a backlog of zero: once its queue holds a connection,
    // further handshakes go unanswered.
    const RawListener listener(loopback_word(Block::device, 3), 0);
    std::vector<int> fillers;
    for (int i = 0; i < 3; ++i) {
        // Non-blocking, so connect() returns while the handshake is still under way. Its result is
        // ignored: the only purpose is to take up the queue, and on Linux a backlog of zero still
        // admits one connection, so three attempts are enough.
        const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(filler, reinterpret_cast<const sockaddr*>(&listener.address()),
                  sizeof(sockaddr_in));
        fillers.push_back(filler);
    }
    auto slow = TuyaDevice::create(io.get_executor(), "abc123", loopback(Block::device, 3),
                                   test::KEY, listener.port(), std::nullopt, VERSION_3_3, 300ms);
    const auto started = std::chrono::steady_clock::now();
    try {
        run_task(io, slow->async_connect());
        ADD_FAILURE() << "connected";
    } catch (const ConnectionTimeoutException& e) {
        EXPECT_STREQ(e.what(), "Connection timed out");
        // rethrow_if_nested returns quietly when there is no nested exception, so this also fails
        // if the cause is missing.
        EXPECT_THROW(std::rethrow_if_nested(e), std::system_error);  // the timeout as cause
    }
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    for (const int fd : fillers) ::close(fd);
}

// A handshake that the peer never completes (its listen queue full, further SYNs dropped) leaves
// the loop free: a timer keeps its pace and another connection is served while the attempt runs.
// A stop ends the attempt at once, however it comes: the awaiting task cancelled (as a keeper or
// a program stopping does), or the device disconnected.
TEST_F(DeviceTest, ConnectLeavesTheLoopFreeAndAStopEndsItAtOnce) {
    struct Case {
        const char* name;
        std::function<void(asio::cancellation_signal&, TuyaDevice&)> stop;
    };
    const std::vector<Case> cases = {
        {"cancelled", [](asio::cancellation_signal& signal,
                         TuyaDevice&) { signal.emit(asio::cancellation_type::terminal); }},
        {"disconnected",
         [this](asio::cancellation_signal&, TuyaDevice& slow) {
             // The disconnect is a coroutine and this function is not, so it is spawned on the
             // loop and takes effect once the test runs `io` again.
             spawn(io.get_executor(), slow.async_disconnect());
         }},
    };
    const RawListener listener(loopback_word(Block::device, 5), 0);
    std::vector<int> fillers;
    for (int i = 0; i < 3; ++i) {
        const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(filler, reinterpret_cast<const sockaddr*>(&listener.address()),
                  sizeof(sockaddr_in));
        fillers.push_back(filler);
    }
    // Each case gives its healthy peer an address of its own, 6 and then 7, apart from the full
    // listener on 5.
    std::uint8_t host = 6;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The timeout of 2 s is far longer than the roughly 300 ms the attempt is watched for, so
        // an end soon after the stop must come from the stop.
        auto slow = TuyaDevice::create(io.get_executor(), "abc123", loopback(Block::device, 5),
                                       test::KEY, listener.port(), std::nullopt, VERSION_3_3, 2s);
        asio::cancellation_signal signal;
        // Empty means the attempt is still running. A plain exception_ptr could not tell that from
        // an attempt that ended without an error, as both would be null.
        std::optional<std::exception_ptr> ended;
        asio::co_spawn(io, slow->async_connect(),
                       asio::bind_cancellation_slot(
                           signal.slot(), [&](std::exception_ptr e) { ended = std::move(e); }));
        // A timer of 10 ms, again and again, while the attempt runs.
        asio::steady_timer ticker(io);
        auto last = std::chrono::steady_clock::now();
        std::chrono::steady_clock::duration longest{};
        // Re-arms itself on each tick and keeps the longest gap between two ticks. Anything that
        // blocked the loop would show up as a gap far above 10 ms. After a cancel the handler
        // still runs, with an error, and must return before it touches the variables or starts the
        // timer again.
        std::function<void(std::error_code)> tick = [&](std::error_code error) {
            if (error) return;
            const auto now = std::chrono::steady_clock::now();
            longest = std::max(longest, now - last);
            last = now;
            ticker.expires_after(10ms);
            ticker.async_wait(tick);
        };
        ticker.expires_after(10ms);
        ticker.async_wait(tick);
        ASSERT_TRUE(run_until(
            io, [&] { return slow->connecting(); }, 1s));
        // Another device connects and sends meanwhile.
        start(host++);
        const auto asked = std::chrono::steady_clock::now();
        asio::co_spawn(io, device->async_connect(), asio::detached);
        ASSERT_TRUE(frames_arrive(0, 2));
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 100ms);
        run_for(io, 300ms);
        EXPECT_FALSE(ended.has_value()) << "the attempt ended before its timeout";
        EXPECT_TRUE(slow->connecting());

        const auto stopped = std::chrono::steady_clock::now();
        c.stop(signal, *slow);
        ASSERT_TRUE(run_until(
            io, [&] { return ended.has_value(); }, 1s));
        EXPECT_LT(std::chrono::steady_clock::now() - stopped, 100ms);
        ticker.cancel();
        EXPECT_LT(longest, 100ms);
        try {
            std::rethrow_exception(*ended);
        } catch (const std::system_error& e) {
            // Both ways of stopping must give the same error, so a caller need not know which one
            // ended the attempt.
            EXPECT_EQ(e.code(), asio::error::operation_aborted) << e.what();
        } catch (...) {
            ADD_FAILURE() << "not the abort";
        }
        EXPECT_FALSE(slow->connecting());
        EXPECT_FALSE(slow->connected());
        run_task(io, device->async_disconnect());
    }
    for (const int fd : fillers) ::close(fd);
}

TEST(DeviceConstruction, KeyGatewayAndForms) {
    asio::io_context io;
    const auto ex = io.get_executor();
    // Fifteen and seventeen characters sit on either side of the required length, so both a lower
    // and an upper bound are tested.
    for (const std::string key : {"0123456789abcde", "0123456789abcdef0", ""}) {
        SCOPED_TRACE(key);
        try {
            TuyaDevice::create(ex, "abc123", loopback(Block::device, 1), key);
            ADD_FAILURE() << "constructed";
        } catch (const InvalidKey& e) {
            EXPECT_STREQ(e.what(), "Local key should be a 16-character string");
        }
    }
    // Sixteen characters, one of them outside ASCII: an invalid value, not InvalidKey.
    try {
        // The last character takes two bytes in UTF-8, so the key has 16 characters but 17 bytes.
        // A length check on bytes alone would reject it as InvalidKey.
        TuyaDevice::create(ex, "abc123", loopback(Block::device, 1), "0123456789abcde\xc3\xa9");
        ADD_FAILURE() << "constructed";
    } catch (const InvalidKey&) {
        ADD_FAILURE() << "InvalidKey";
    } catch (const std::invalid_argument& e) {
        // The message must not repeat any of the key, since error texts end up in logs.
        EXPECT_EQ(std::string(e.what()).find("0123456789"), std::string::npos);
    }

    const auto device = TuyaDevice::create(ex, "abc123", "192.168.1.20", test::KEY);
    EXPECT_EQ(device->display(), "abc123 (192.168.1.20:6668)");
    EXPECT_EQ(device->repr(), "TuyaDevice('abc123', '192.168.1.20', 6668)");
    EXPECT_EQ(device->gateway_id(), "abc123");
    EXPECT_EQ(TuyaDevice::create(ex, "abc123", "h", test::KEY, 6668, "")->gateway_id(), "abc123");
    EXPECT_EQ(TuyaDevice::create(ex, "abc123", "h", test::KEY, 6668, "gw")->gateway_id(), "gw");
    EXPECT_FALSE(device->connected());
    EXPECT_TRUE(device->state().is_object() && device->state().empty());
    EXPECT_EQ(TuyaDevice::PING_INTERVAL, 10);
}

TEST_F(DeviceTest, OldKeepAliveChainLeavesANewConnectionAlone) {
    ASSERT_TRUE(start_connected());
    // Puts the old chain's next wake-up about half an interval into the new connection, where it
    // would find its own ping unanswered and could take the new link down.
    run_for(io, INTERVAL / 2);  // the first chain sleeps mid-interval
    run_task(io, device->async_disconnect());
    peer->answer_pings = true;
    run_task(io, device->async_set(Json{{"2", true}}));
    // One chain sends pings at 0, 1, 2, 3 and 4 intervals and perhaps at 5, so six at most. A
    // second chain would add about as many again.
    run_for(io, 5 * INTERVAL);
    EXPECT_TRUE(device->connected());
    std::size_t pings = 0;
    for (const auto& frame : frames(1)) pings += frame.command == Message::PING_COMMAND;
    EXPECT_LE(pings, 6u) << "more than one keep-alive chain on the new connection";
    EXPECT_EQ(logs.count_prefix("DEBUG:dustel.tuya:Disconnected from"), 1u);
}

TEST_F(DeviceTest, SendsDuringAConnectShareIt) {
    start();
    int finished = 0;
    for (const bool value : {true, false}) {
        // A failure adds 100, so the total can reach exactly 2 only when both sends succeed.
        asio::co_spawn(io, device->async_set(Json{{"2", value}}),
                       [&](std::exception_ptr e) { finished += e ? 100 : 1; });
    }
    ASSERT_TRUE(run_until(io, [&] { return finished == 2; }));
    ASSERT_TRUE(frames_arrive(0, 4));
    // The second set starts while the first is still connecting. It must wait for that attempt
    // rather than open a link of its own, and the two then go out in the order they were asked
    // for.
    EXPECT_EQ(peer->links.size(), 1u);
    EXPECT_EQ(frames(0)[0].payload["dps"]["2"], true);
    EXPECT_EQ(frames(0)[1].payload["dps"]["2"], false);
    EXPECT_EQ(frames(0)[2].command, Message::PING_COMMAND);
    EXPECT_EQ(frames(0)[3].command, Message::GET_COMMAND);
}

TEST_F(DeviceTest, DisconnectDropsCallbacksWhoseReplyCanNoLongerCome) {
    start();
    connect(recorder());
    run_task(io, device->async_set(Json{{"2", true}}, recorder()));
    EXPECT_EQ(device->handler_count(Message::SET_COMMAND), 1u);
    EXPECT_EQ(device->handler_count(Message::GET_COMMAND), 2u);  // state update and the query's
    run_task(io, device->async_disconnect());
    EXPECT_EQ(device->handler_count(Message::SET_COMMAND), 0u);
    // Callbacks tied to a sequence number go, because numbers of the old connection will not be
    // answered on a new one. The device's own handlers for status and ping stay, as the next
    // connection needs them.
    EXPECT_EQ(device->handler_count(Message::GET_COMMAND), 1u);
    EXPECT_EQ(device->handler_count(Message::PING_COMMAND), 1u);
}

TEST_F(DeviceTest, SetAndStateSetterSendInTheBackground) {
    start();
    peer->answer_pings = true;
    connect();
    device->set(Json{{"103", true}});
    device->state_setter(Json{{"102", "Max"}});
    ASSERT_TRUE(frames_arrive(0, 4));
    std::vector<std::string> sets;
    for (const auto& frame : frames(0))
        if (frame.command == Message::SET_COMMAND) sets.push_back(frame.payload["dps"].dump());
    // Both calls only start a background send and return. The expected order is the order of
    // arrival, which is the reverse of the calls.
    EXPECT_EQ(sets, (std::vector<std::string>{R"({"102":"Max"})", R"({"103":true})"}));
    EXPECT_TRUE(device->state().empty());  // only a report changes the map
}

TEST_F(DeviceTest, DisconnectFlushesWhatWasQueued) {
    ASSERT_TRUE(start_connected());
    // The sets are queued without waiting for acknowledgements, so the disconnect comes while
    // frames may still be unwritten. It has to send them before it closes.
    run_task(io, [](std::shared_ptr<TuyaDevice> d) -> asio::awaitable<void> {
        for (int i = 0; i < 100; ++i) {
            Json dps = Json::object();
            dps["104"] = i;
            co_await d->async_set(std::move(dps));
        }
        co_await d->async_disconnect();
        co_await d->async_wait_closed();
    }(device));
    // Waits for the peer to see the end of the stream, after which no more frames can come and the
    // count is final: the ping, the query and 100 sets make 102.
    ASSERT_TRUE(run_until(io, [&] { return peer->links[0]->ended; }));
    EXPECT_EQ(frames(0).size(), 102u);
    EXPECT_EQ(frames(0).back().payload["dps"]["104"], 99);
}

}  // namespace
}  // namespace dustel::test
