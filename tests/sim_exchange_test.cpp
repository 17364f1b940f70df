// The simulated vacuum on loopback, driven by a raw TCP client written here: the exchanges,
// its state moving on by itself, the older protocol, each fault, several connections, and the
// dustel-sim program as a process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <csignal>
#include <deque>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "sim/simulator.hpp"
#include "support/codec_device.hpp"
#include "support/sim_vectors.hpp"
#include "support/test_vectors.hpp"
#include "tuya/codec/crc.hpp"
#include "tuya/codec/errors.hpp"

extern char** environ;

namespace dustel::sim {
namespace {

using namespace std::chrono_literals;
using namespace test;
using asio::ip::tcp;
using tuya::Json;
using tuya::Message;
using Clock = std::chrono::steady_clock;

const tuya::ProtocolVersion V3_1{3, 1};

// Runs the loop until `done` holds or `limit` has passed; says whether it holds.
template <typename Predicate>
bool run_until(asio::io_context& context, Predicate done, std::chrono::milliseconds limit = 3s) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        const auto now = Clock::now();
        if (now >= deadline) return false;
        if (context.stopped()) context.restart();
        context.run_one_for(std::min<Clock::duration>(deadline - now, 20ms));
    }
    return true;
}

std::uint32_t word(std::string_view data, std::size_t offset) {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data()) + offset;
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// How every frame of a device is laid out: return code 0 after the header, a length counting
// everything after the header, and a CRC over everything before the trailer.
void expect_device_layout(std::string_view frame) {
    ASSERT_GE(frame.size(), 28u);
    EXPECT_EQ(word(frame, 0), tuya::MAGIC_PREFIX);
    EXPECT_EQ(word(frame, 12), frame.size() - 16);
    EXPECT_EQ(word(frame, 16), 0u);
    EXPECT_EQ(word(frame, frame.size() - 8), tuya::crc(frame.substr(0, frame.size() - 8)));
    EXPECT_EQ(word(frame, frame.size() - 4), tuya::MAGIC_SUFFIX);
}

// A client as bare as it gets: writes bytes in order, and splits what arrives at the suffix
// bytes. Handlers hold the state, so a client may go before the loop has finished with it.
class RawClient {
  public:
    RawClient(asio::io_context& context, std::uint16_t port, std::string_view address = "127.0.0.1")
        : state_(std::make_shared<State>(context)) {
        // The handshake completes in the kernel, whether or not the listener's loop runs.
        state_->socket.connect(tcp::endpoint(asio::ip::make_address(address), port));
        read(state_);
    }
    ~RawClient() { close(); }

    void send(std::string bytes) {
        state_->out.push_back(std::move(bytes));
        if (state_->out.size() == 1) write(state_);
    }
    void send_hex(std::string_view hex) { send(unhex(hex)); }
    void close() {
        std::error_code ignored;
        state_->socket.close(ignored);
    }

    const std::vector<std::string>& frames() const { return state_->frames; }
    std::vector<std::string> hex_frames() const {
        std::vector<std::string> out;
        for (const auto& frame : state_->frames) out.push_back(tuya::to_hex(frame));
        return out;
    }
    /// The peer closed the connection.
    bool ended() const { return state_->ended; }

  private:
    struct State {
        explicit State(asio::io_context& context) : socket(context) {}
        tcp::socket socket;
        std::array<char, 4096> chunk{};
        std::string in;
        std::vector<std::string> frames;
        std::deque<std::string> out;
        bool ended = false;
    };

    static void read(std::shared_ptr<State> state) {
        auto& socket = state->socket;
        socket.async_read_some(
            asio::buffer(state->chunk), [state](std::error_code ec, std::size_t n) {
                if (ec) {
                    state->ended = true;
                    return;
                }
                state->in.append(state->chunk.data(), n);
                for (auto end = state->in.find(tuya::MAGIC_SUFFIX_BYTES); end != std::string::npos;
                     end = state->in.find(tuya::MAGIC_SUFFIX_BYTES)) {
                    state->frames.push_back(state->in.substr(0, end + 4));
                    state->in.erase(0, end + 4);
                }
                read(state);
            });
    }

    static void write(std::shared_ptr<State> state) {
        auto& socket = state->socket;
        asio::async_write(socket, asio::buffer(state->out.front()),
                          [state](std::error_code ec, std::size_t) {
                              state->out.pop_front();
                              if (!ec && !state->out.empty()) write(state);
                          });
    }

    std::shared_ptr<State> state_;
};

class SimExchange : public ::testing::Test {
  protected:
    SimulatorOptions options(tuya::ProtocolVersion version = tuya::VERSION_3_3) {
        SimulatorOptions o;
        o.port = 0;
        o.device_id = std::string(DEVICE_ID);
        o.local_key = std::string(KEY);
        o.version = version;
        // Nothing moves on by itself unless a test asks for it.
        o.timing = {.drain_interval = 1h, .charge_interval = 1h, .recharge_duration = 1h};
        o.log_output = [this](std::string_view line) { log.emplace_back(line); };
        return o;
    }
    void start(SimulatorOptions o) {
        sim.emplace(context.get_executor(), std::move(o));
        port = sim->start();
    }
    std::unique_ptr<RawClient> connect() { return std::make_unique<RawClient>(context, port); }
    bool wait_frames(const RawClient& client, std::size_t count) {
        return run_until(context, [&] { return client.frames().size() >= count; });
    }
    Message decode(std::string_view frame) { return Message::from_bytes(frame, &cipher); }
    std::string log_text() const {
        std::string text;
        for (const auto& line : log) text += line;
        return text;
    }

    asio::io_context context;
    tuya::TuyaCipher cipher{KEY, tuya::VERSION_3_3};
    std::vector<std::string> log;
    std::optional<Simulator> sim;  // after what its log writes to, which it outlives not
    std::uint16_t port = 0;
};

TEST_F(SimExchange, StatusQueryGetsEveryDataPointUnderTheQuerysSequence) {
    start(options());
    auto client = connect();
    client->send_hex(QUERY_3_3);
    ASSERT_TRUE(wait_frames(*client, 1));
    EXPECT_EQ(client->hex_frames(), std::vector<std::string>{std::string(STATUS_REPLY_3_3)});
    expect_device_layout(client->frames()[0]);
    ASSERT_EQ(sim->received().size(), 1u);
    EXPECT_EQ(sim->received()[0].connection, 0u);
    EXPECT_EQ(sim->received()[0].message.repr(),
              "Message(0xa, {'gwId': 'abc123', 'devId': 'abc123'}, 1234, None)");
}

TEST_F(SimExchange, PingGetsAPongOfTheSameSequence) {
    start(options());
    auto client = connect();
    client->send_hex(PING_77);
    client->send_hex(PING_3_3);
    ASSERT_TRUE(wait_frames(*client, 2));
    EXPECT_EQ(client->hex_frames()[0], PONG_77);
    EXPECT_EQ(decode(client->frames()[1]).repr(), "Message(0x9, b'', 0, None)");
    for (const auto& frame : client->frames()) expect_device_layout(frame);
}

TEST_F(SimExchange, SetIsAcknowledgedThenReported) {
    start(options());
    auto client = connect();
    client->send_hex(SET_AUTO_3_3);
    ASSERT_TRUE(wait_frames(*client, 2));
    EXPECT_EQ(client->hex_frames(),
              (std::vector<std::string>{std::string(ACK_42), std::string(REPORT_RUNNING_3_3)}));
    EXPECT_EQ(sim->dps()["15"], "Running");
    EXPECT_EQ(sim->received().at(0).message.payload["dps"], Json::parse(R"({"5":"auto"})"));
}

TEST_F(SimExchange, StateMovesOnByItselfAndEveryConnectionHears) {
    auto o = options();
    o.timing = {.drain_interval = 30ms, .charge_interval = 30ms, .recharge_duration = 100ms};
    start(o);
    auto setter = connect();
    auto listener = connect();
    ASSERT_TRUE(run_until(context, [&] { return sim->open_connections() == 2; }));
    auto reported = [&](const RawClient& client, std::string_view id, const Json& value) {
        for (const auto& frame : client.frames()) {
            const Message message = decode(frame);
            if (message.command == Message::GRATUITOUS_UPDATE &&
                message.payload["dps"].contains(id) &&
                message.payload["dps"][std::string(id)] == value)
                return true;
        }
        return false;
    };
    setter->send_hex(SET_AUTO_3_3);
    EXPECT_TRUE(run_until(context, [&] { return reported(*listener, "104", 98); }));
    EXPECT_TRUE(reported(*setter, "104", 99));

    const CodecDevice peer;
    setter->send(Message(Message::SET_COMMAND,
                         Json::parse(R"({"devId":"abc123","uid":"","t":1,"dps":{"101":true}})"), 43,
                         &peer)
                     .bytes());
    EXPECT_TRUE(run_until(context, [&] { return reported(*listener, "15", "Recharge"); }));
    EXPECT_TRUE(run_until(context, [&] { return reported(*listener, "15", "Charging"); }));
    const auto battery = sim->dps()["104"].get<int>();
    EXPECT_TRUE(run_until(context, [&] { return reported(*listener, "104", battery + 1); }));
    for (const auto& frame : listener->frames()) expect_device_layout(frame);
}

TEST_F(SimExchange, SpeaksTheOlderLayoutsAtVersion31) {
    start(options(V3_1));
    auto client = connect();
    client->send_hex(QUERY_3_1);
    client->send_hex(SET_AUTO_3_1);
    client->send_hex(PING_3_3);  // a CRC over the header as well is taken too
    ASSERT_TRUE(wait_frames(*client, 4));
    const std::vector<std::string> expected = {std::string(STATUS_REPLY_3_1), std::string(ACK_42),
                                               std::string(REPORT_RUNNING_3_1)};
    const auto frames = client->hex_frames();
    EXPECT_EQ(std::vector(frames.begin(), frames.begin() + 3), expected);
    EXPECT_EQ(decode(client->frames()[3]).repr(), "Message(0x9, b'', 0, None)");
    EXPECT_EQ(sim->invalid_frames(), 0u);
}

TEST_F(SimExchange, RefusesAPayloadOnlyCrcAtVersion33) {
    start(options());
    auto client = connect();
    client->send_hex(PING_NO_DEVICE);
    client->send_hex(PING_77);
    ASSERT_TRUE(wait_frames(*client, 1));
    EXPECT_EQ(client->hex_frames()[0], PONG_77);
    EXPECT_EQ(sim->invalid_frames(), 1u);
}

// Faults ---------------------------------------------------------------------------------------

TEST_F(SimExchange, SilentAnswersNothing) {
    auto o = options();
    o.faults.silent = true;
    start(o);
    auto client = connect();
    client->send_hex(PING_77);
    client->send_hex(SET_AUTO_3_3);
    ASSERT_TRUE(run_until(context, [&] { return sim->received().size() == 2; }));
    sim->set_faults({});
    client->send_hex(PING_3_3);
    ASSERT_TRUE(wait_frames(*client, 1));
    // Frames leave in order, so anything sent while silent would have come first.
    EXPECT_EQ(decode(client->frames()[0]).repr(), "Message(0x9, b'', 0, None)");
    EXPECT_EQ(sim->dps()["15"], "Running");
}

TEST_F(SimExchange, NoPongsLeavesPingsUnanswered) {
    auto o = options();
    o.faults.no_pongs = true;
    start(o);
    auto client = connect();
    client->send_hex(PING_77);
    client->send_hex(QUERY_3_3);
    ASSERT_TRUE(wait_frames(*client, 1));
    EXPECT_EQ(client->hex_frames()[0], STATUS_REPLY_3_3);
}

TEST_F(SimExchange, CloseAfterEndsTheConnectionOnItsNthFrame) {
    auto o = options();
    o.faults.close_after = 2;
    start(o);
    auto client = connect();
    client->send_hex(PING_77);
    client->send_hex(QUERY_3_3);
    client->send_hex(PING_3_3);
    ASSERT_TRUE(run_until(context, [&] { return client->ended(); }));
    EXPECT_EQ(client->hex_frames(), std::vector<std::string>{std::string(PONG_77)});
    EXPECT_EQ(sim->received().size(), 2u);
    EXPECT_TRUE(run_until(context, [&] { return sim->open_connections() == 0; }));
    // Each connection has its own count.
    auto next = connect();
    next->send_hex(PING_77);
    ASSERT_TRUE(wait_frames(*next, 1));
    EXPECT_EQ(next->hex_frames()[0], PONG_77);
}

TEST_F(SimExchange, SpoiltFramesThenGoodOnes) {
    struct Case {
        std::string name;
        Faults faults;
        std::string_view request;
        std::function<void(const std::string&)> check_spoilt;
        std::string_view good;
    };
    const std::vector<Case> cases = {
        {"bad CRC", Faults{.bad_crc = 1}, PING_77,
         [&](const std::string& frame) {
             EXPECT_EQ(frame.size(), unhex(PONG_77).size());
             EXPECT_EQ(frame.substr(0, 20), unhex(PONG_77).substr(0, 20));
             EXPECT_NE(frame.substr(20, 4), unhex(PONG_77).substr(20, 4));
             EXPECT_THROW(decode(frame), tuya::InvalidMessage);
         },
         PONG_77},
        {"undecodable payload", Faults{.undecodable = 1}, QUERY_3_3,
         [&](const std::string& frame) {
             EXPECT_EQ(tuya::to_hex(frame), UNDECODABLE_REPLY);
             EXPECT_THROW(decode(frame), tuya::MessageDecodeFailed);
         },
         STATUS_REPLY_3_3},
        {"over-long frame", Faults{.over_long = 1}, PING_77,
         [&](const std::string& frame) {
             // One byte more than a client buffers, suffix included, with no suffix before its end.
             EXPECT_EQ(frame.size(), 65'541u);
             expect_device_layout(frame);
             EXPECT_EQ(word(frame, 4), 77u);
             EXPECT_EQ(word(frame, 8), 9u);
         },
         PONG_77},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto o = options();
        o.faults = c.faults;
        sim.reset();
        start(o);
        auto client = connect();
        client->send_hex(c.request);
        client->send_hex(c.request);
        ASSERT_TRUE(wait_frames(*client, 2));
        c.check_spoilt(client->frames()[0]);
        EXPECT_EQ(client->hex_frames()[1], c.good);
        EXPECT_EQ(sim->faults().bad_crc + sim->faults().undecodable + sim->faults().over_long, 0u);
    }
}

TEST_F(SimExchange, PlainSendsUnencryptedJson) {
    auto o = options();
    o.faults.plain = true;
    start(o);
    auto client = connect();
    client->send_hex(QUERY_3_3);
    client->send_hex(SET_AUTO_3_3);
    ASSERT_TRUE(wait_frames(*client, 3));
    // A plain status reply is what a 3.1 vacuum sends.
    EXPECT_EQ(client->hex_frames(),
              (std::vector<std::string>{std::string(STATUS_REPLY_3_1), std::string(ACK_42),
                                        std::string(REPORT_RUNNING_PLAIN)}));
}

TEST_F(SimExchange, DelayHoldsEveryFrameBackInOrder) {
    auto o = options();
    o.faults.delay = 150ms;
    start(o);
    auto client = connect();
    const auto sent = Clock::now();
    client->send_hex(PING_77);
    client->send_hex(QUERY_3_3);
    ASSERT_TRUE(wait_frames(*client, 1));
    EXPECT_GE(Clock::now() - sent, 150ms);
    ASSERT_TRUE(wait_frames(*client, 2));
    EXPECT_EQ(client->hex_frames(),
              (std::vector<std::string>{std::string(PONG_77), std::string(STATUS_REPLY_3_3)}));
}

// Connections and robustness ------------------------------------------------------------------

TEST_F(SimExchange, ServesTwoConnectionsAtOnce) {
    start(options());
    auto first = connect();
    auto second = connect();
    second->send_hex(PING_77);
    ASSERT_TRUE(wait_frames(*second, 1));
    first->send_hex(SET_AUTO_3_3);
    ASSERT_TRUE(wait_frames(*first, 2));
    ASSERT_TRUE(wait_frames(*second, 2));
    EXPECT_EQ(first->hex_frames(),
              (std::vector<std::string>{std::string(ACK_42), std::string(REPORT_RUNNING_3_3)}));
    EXPECT_EQ(second->hex_frames(),
              (std::vector<std::string>{std::string(PONG_77), std::string(REPORT_RUNNING_3_3)}));
    ASSERT_EQ(sim->received().size(), 2u);
    EXPECT_EQ(sim->received()[0].connection, 1u);
    EXPECT_EQ(sim->received()[1].connection, 0u);
    EXPECT_EQ(sim->connections_accepted(), 2u);
    EXPECT_EQ(sim->open_connections(), 2u);
}

TEST_F(SimExchange, MalformedClientFramesAreLoggedAndSkipped) {
    start(options());
    auto client = connect();
    std::string ping = unhex(PING_77);
    std::string bad_crc = ping;
    bad_crc[17] ^= 0x10;
    std::string bad_length = ping;
    bad_length[15] = 0x20;
    std::string bytes = std::string("junk") + std::string(tuya::MAGIC_SUFFIX_BYTES);
    // frame(1, 10, b"\xff" * 17): neither decrypts nor is UTF-8
    bytes +=
        unhex("000055aa000000010000000a00000019ffffffffffffffffffffffffffffffffff53923eae0000aa55");
    bytes += bad_crc + bad_length + ping;
    client->send(bytes);  // all in one write
    ASSERT_TRUE(wait_frames(*client, 1));
    EXPECT_EQ(client->hex_frames(), std::vector<std::string>{std::string(PONG_77)});
    EXPECT_EQ(sim->invalid_frames(), 4u);
    EXPECT_NE(log_text().find("invalid frame of 24 bytes, skipped: CRC check failed"),
              std::string::npos);
}

TEST_F(SimExchange, FramesSplitAnywhereAreJoined) {
    start(options());
    auto client = connect();
    const std::string query = unhex(QUERY_3_3);
    // Cut after one byte, inside the header, and inside the suffix, each piece sent on its own.
    std::size_t begin = 0;
    for (const std::size_t end :
         {std::size_t{1}, std::size_t{10}, query.size() - 2, query.size()}) {
        client->send(query.substr(begin, end - begin));
        begin = end;
        run_until(
            context, [] { return false; }, 20ms);
        EXPECT_TRUE(client->frames().empty() || end == query.size());
    }
    ASSERT_TRUE(wait_frames(*client, 1));
    EXPECT_EQ(client->hex_frames()[0], STATUS_REPLY_3_3);
    EXPECT_EQ(sim->received().size(), 1u);
}

TEST_F(SimExchange, AClientLeavingMidFrameIsNoHarm) {
    start(options());
    {
        auto client = connect();
        client->send(unhex(QUERY_3_3).substr(0, 30));
        ASSERT_TRUE(run_until(context, [&] { return sim->open_connections() == 1; }));
        run_until(
            context, [] { return false; }, 20ms);
    }
    ASSERT_TRUE(run_until(context, [&] { return sim->open_connections() == 0; }));
    EXPECT_NE(log_text().find("closed in the middle of a frame (30 bytes unread)"),
              std::string::npos);
    auto client = connect();
    client->send_hex(PING_77);
    ASSERT_TRUE(wait_frames(*client, 1));
    EXPECT_EQ(client->hex_frames()[0], PONG_77);
}

TEST_F(SimExchange, AnOverLongClientFrameEndsItsConnection) {
    start(options());
    auto client = connect();
    client->send(std::string(65'541, 'x'));
    ASSERT_TRUE(run_until(context, [&] { return client->ended(); }));
    EXPECT_TRUE(client->frames().empty());
    auto next = connect();
    next->send_hex(PING_77);
    ASSERT_TRUE(wait_frames(*next, 1));
}

TEST_F(SimExchange, TestsCanPushReportsRawBytesAndHangUps) {
    start(options());
    auto first = connect();
    auto second = connect();
    ASSERT_TRUE(run_until(context, [&] { return sim->open_connections() == 2; }));
    sim->push_report(Json::parse(R"({"15":"Sleeping"})"));
    ASSERT_TRUE(wait_frames(*first, 1));
    ASSERT_TRUE(wait_frames(*second, 1));
    EXPECT_EQ(decode(first->frames()[0]).repr(),
              "Message(0x8, {'devId': 'abc123', 'dps': {'15': 'Sleeping'}}, 0, None)");
    EXPECT_EQ(second->frames()[0], first->frames()[0]);
    EXPECT_EQ(sim->dps()["15"], "Sleeping");

    sim->send_raw(unhex(PONG_77), 1);
    ASSERT_TRUE(wait_frames(*second, 2));
    EXPECT_EQ(second->hex_frames()[1], PONG_77);

    sim->close_connections();
    ASSERT_TRUE(run_until(context, [&] { return first->ended() && second->ended(); }));
    EXPECT_EQ(first->frames().size(), 1u);
    auto third = connect();
    third->send_hex(PING_77);
    ASSERT_TRUE(wait_frames(*third, 1));
}

TEST_F(SimExchange, StopEndsEveryTask) {
    start(options());
    auto client = connect();
    ASSERT_TRUE(run_until(context, [&] { return sim->open_connections() == 1; }));
    sim->stop();
    ASSERT_TRUE(run_until(context, [&] { return client->ended(); }));
    client.reset();
    // With the listener, the connections and the state's timer gone, the loop runs dry.
    context.restart();
    const auto begin = Clock::now();
    context.run_for(2s);
    EXPECT_LT(Clock::now() - begin, 1s);
    tcp::socket socket(context);
    std::error_code ec;
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    EXPECT_EQ(ec, asio::error::connection_refused);
}

TEST_F(SimExchange, ListensOnAnyLoopbackAddressAndTheDevicePort) {
    auto o = options();
    o.address = "127.83.77.1";
    o.port = 6668;
    start(o);
    EXPECT_EQ(port, 6668);
    RawClient client(context, port, "127.83.77.1");
    client.send_hex(PING_77);
    ASSERT_TRUE(wait_frames(client, 1));
}

TEST_F(SimExchange, RefusesBadSettings) {
    struct Case {
        std::string name;
        std::function<void(SimulatorOptions&)> change;
        bool at_construction;
    };
    const std::vector<Case> cases = {
        {"any address", [](SimulatorOptions& o) { o.address = "0.0.0.0"; }, false},
        {"a non-loopback address", [](SimulatorOptions& o) { o.address = "192.0.2.1"; }, false},
        {"not an address", [](SimulatorOptions& o) { o.address = "vacuum.local"; }, false},
        {"a short key", [](SimulatorOptions& o) { o.local_key = "0123456789abcde"; }, true},
        {"a non-ASCII key", [](SimulatorOptions& o) { o.local_key = "0123456789abcd\xc3\xa9"; },
         true},
        {"version 3.2",
         [](SimulatorOptions& o) {
             o.version = {3, 2};
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto o = options();
        c.change(o);
        const std::string key = o.local_key;
        try {
            Simulator simulator(context.get_executor(), o);
            EXPECT_FALSE(c.at_construction);
            simulator.start();
            ADD_FAILURE() << "started";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()).find(key), std::string::npos);
        }
    }
}

TEST_F(SimExchange, LogsEachFrameDecodedAndNeverTheKey) {
    start(options());
    auto client = connect();
    client->send_hex(PING_77);
    client->send_hex(SET_AUTO_3_3);
    ASSERT_TRUE(wait_frames(*client, 3));
    const std::string peer = "dustel-sim: 127.0.0.1:";
    ASSERT_FALSE(log.empty());
    for (const auto& line : log) {
        EXPECT_EQ(line.substr(0, peer.size()), peer);
        EXPECT_EQ(line.back(), '\n');
        EXPECT_EQ(line.find(KEY), std::string::npos) << line;
    }
    const std::string text = log_text();
    EXPECT_NE(text.find(" <- Message(0x9, b'', 77, None)\n"), std::string::npos);
    EXPECT_NE(text.find(" -> Message(0x9, b'', 77, None)\n"), std::string::npos);
    EXPECT_NE(text.find(" <- Message(0x7, {'devId': 'abc123', 'uid': '', 't': 1700000000, "
                        "'dps': {'5': 'auto'}}, 42, None)\n"),
              std::string::npos);
    EXPECT_NE(text.find(" -> Message(0x8, {'devId': 'abc123', 'dps': {'2': True, '5': 'auto', "
                        "'15': 'Running'}}, 0, None)\n"),
              std::string::npos);
}

TEST_F(SimExchange, LogCanBeSilenced) {
    auto o = options();
    o.log_frames = false;
    start(o);
    auto client = connect();
    client->send_hex(PING_77);
    ASSERT_TRUE(wait_frames(*client, 1));
    EXPECT_TRUE(log.empty());
}

// The program --------------------------------------------------------------------------------

// A running dustel-sim; one that a failed check leaves running is killed on the way out.
struct Program {
    Program() = default;
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;
    ~Program() {
        int status = 0;
        if (pid > 0 && waitpid(pid, &status, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        if (out >= 0) close(out);
        if (!err_path.empty()) unlink(err_path.c_str());
    }

    pid_t pid = -1;
    int out = -1;  // its standard output
    std::string err_path;
};

void spawn_program(Program& program, const std::vector<std::string>& arguments) {
    char err_template[] = "/tmp/dustel-sim-stderr-XXXXXX";
    const int err = mkstemp(err_template);
    program.err_path = err_template;
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> argv_strings = {std::string(DUSTEL_BIN_DIR) + "/dustel-sim"};
    argv_strings.insert(argv_strings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : argv_strings) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&program.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("cannot start " + argv_strings[0]);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err);
    program.out = out[0];
}

// Reads standard output until `count` lines or its end, for at most `limit`.
std::string read_lines(int fd, std::size_t count, std::chrono::milliseconds limit = 5s) {
    std::string text;
    const auto deadline = Clock::now() + limit;
    while (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) < count) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[512];
        const auto n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

// The exit status, or -1 when the program is still running after `limit`.
int wait_exit(Program& program, std::chrono::milliseconds limit = 5s) {
    const auto deadline = Clock::now() + limit;
    int status = 0;
    while (waitpid(program.pid, &status, WNOHANG) == 0) {
        if (Clock::now() >= deadline) return -1;
        usleep(10'000);
    }
    program.pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string file_text(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST(SimProgram, ServesOnAFreePortAndStopsOnASignal) {
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        Program program;
        spawn_program(program, {"--port", "0", "--device_id", "abc123", "--local_code",
                                std::string(KEY), "--recharge_duration", "1000"});
        const std::string line = read_lines(program.out, 1);
        ASSERT_EQ(line.substr(0, 23), "listening on 127.0.0.1:") << line;
        const auto port = static_cast<std::uint16_t>(std::stoi(line.substr(23)));

        asio::io_context context;
        RawClient client(context, port);
        client.send_hex(PING_77);
        client.send_hex(QUERY_3_3);
        ASSERT_TRUE(run_until(
            context, [&] { return client.frames().size() == 2; }, 5s));
        EXPECT_EQ(client.hex_frames(),
                  (std::vector<std::string>{std::string(PONG_77), std::string(STATUS_REPLY_3_3)}));

        // Process listings do not show the key.
        const std::string command_line =
            file_text("/proc/" + std::to_string(program.pid) + "/cmdline");
        EXPECT_EQ(command_line.find(KEY), std::string::npos);
        EXPECT_NE(command_line.find("--local_code"), std::string::npos);

        kill(program.pid, signal);
        EXPECT_EQ(wait_exit(program), 0);
        EXPECT_TRUE(run_until(
            context, [&] { return client.ended(); }, 5s));
        const std::string err = file_text(program.err_path);
        EXPECT_NE(err.find(" <- Message(0x9, b'', 77, None)\n"), std::string::npos) << err;
        EXPECT_EQ(err.find(KEY), std::string::npos);
    }
}

TEST(SimProgram, UsageAndRefusals) {
    const std::string key(KEY);
    struct Case {
        std::string name;
        std::vector<std::string> arguments;
        int status;
        std::string out;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"help", {"--help"}, 0, "usage: dustel-sim", ""},
        {"no device id", {"--local_code", key}, 2, "", "the option --device_id is required"},
        {"no key", {"--device_id", "abc123"}, 2, "", "the option --local_code is required"},
        {"short key",
         {"--device_id", "abc123", "--local_code", "short"},
         2,
         "",
         "The local key must be 16 ASCII characters"},
        {"unknown option", {"--colour"}, 2, "", "unrecognized argument: --colour"},
        {"bad number",
         {"--port", "70000", "--device_id", "d", "--local_code", key},
         2,
         "",
         "argument --port: not a valid number: '70000'"},
        {"bad version",
         {"--version=3.2"},
         2,
         "",
         "argument --version: must be one of 3.1, 3.3, 3.4, 3.5"},
        {"not loopback",
         {"--ip", "0.0.0.0", "--port", "0", "--device_id", "d", "--local_code", key},
         2,
         "",
         "Refusing to listen on 0.0.0.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Program program;
        spawn_program(program, c.arguments);
        const std::string out = read_lines(program.out, 1000);
        EXPECT_EQ(wait_exit(program), c.status);
        const std::string err = file_text(program.err_path);
        EXPECT_NE(out.find(c.out), std::string::npos) << out;
        EXPECT_NE(err.find(c.err), std::string::npos) << err;
        EXPECT_EQ(err.find(key), std::string::npos);
    }
}

}  // namespace
}  // namespace dustel::sim
