// The simulated vacuum on loopback, driven by a raw TCP client written here: the exchanges,
// its state moving on by itself, the older protocol, each fault, several connections, and the
// dustel-sim program as a process.
#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <csignal>
#include <deque>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "dustel/version.hpp"
#include "sim/simulator.hpp"
#include "support/child_process.hpp"
#include "support/codec_device.hpp"
#include "support/file_text.hpp"
#include "support/loop_helpers.hpp"
#include "support/loopback.hpp"
#include "support/sim_vectors.hpp"
#include "support/simulator_options.hpp"
#include "support/test_vectors.hpp"
#include "tuya/codec/crc.hpp"
#include "tuya/codec/errors.hpp"
#include "tuya/codec/words.hpp"

namespace dustel::sim {
namespace {

using namespace std::chrono_literals;
using namespace test;
using asio::ip::tcp;
using tuya::Json;
using tuya::Message;
using Clock = std::chrono::steady_clock;

// Passed to options() by the test of the older layouts; other tests take that function's default,
// 3.3.
const tuya::ProtocolVersion V3_1{3, 1};

using tuya::read_word;

/// The frames as hexadecimal text, in order, as RawClient::hex_frames() gives them.
std::vector<std::string> hex_list(std::initializer_list<std::string_view> frames) {
    // The braces pick the vector's range constructor, which builds an owned string from each view;
    // a string_view does not turn into a std::string implicitly.
    return {frames.begin(), frames.end()};
}

// How every frame of a device is laid out: return code 0 after the header, a length counting
// everything after the header, and a CRC over everything before the trailer.
void expect_device_layout(std::string_view frame) {
    // 28 bytes is a frame with an empty payload: 16 of header, 4 of return code, 4 of CRC and 4 of
    // suffix. A shorter one must stop here, as the unsigned subtractions below would wrap. The
    // ASSERT returns from this helper alone; the calling test goes on.
    ASSERT_GE(frame.size(), 28u);
    EXPECT_EQ(read_word(frame, 0), tuya::MAGIC_PREFIX);
    // The length word sits in the header's last four bytes. A 28-byte pong gives 12: return code,
    // CRC and suffix.
    EXPECT_EQ(read_word(frame, 12), frame.size() - 16);
    EXPECT_EQ(read_word(frame, 16), 0u);
    // For a 28-byte frame the CRC is at offset 20 and covers bytes 0 to 19, so header and return
    // code are included.
    EXPECT_EQ(read_word(frame, frame.size() - 8), tuya::crc(frame.substr(0, frame.size() - 8)));
    EXPECT_EQ(read_word(frame, frame.size() - 4), tuya::MAGIC_SUFFIX);
}

// A client as bare as it gets: writes bytes in order, and splits what arrives at the suffix
// bytes. Handlers hold the state, so a client may go before the loop has finished with it.
class RawClient {
  public:
    // Connecting blocks and throws on failure. Reading and writing are asynchronous, so nothing
    // moves after that until a test runs the context.
    RawClient(asio::io_context& context, std::string_view address, std::uint16_t port)
        : state_(std::make_shared<State>(context)) {
        // The handshake completes in the kernel, whether or not the listener's loop runs.
        state_->socket.connect(tcp::endpoint(asio::ip::make_address(address), port));
        // Starts the chain of reads; each completed read then asks for the next one.
        read(state_);
    }
    // Closing cancels a pending read or write. Their handlers still run on a later turn of the
    // loop, and find a live State because they share its ownership.
    ~RawClient() { close(); }

    // Queues the bytes and starts a write just when the queue was empty. Otherwise a write is
    // under way and its handler takes the next entry; two overlapping async_write calls could mix
    // their bytes. A deque's push_back leaves references to its elements valid, so the buffer
    // being written stays in place.
    void send(std::string bytes) {
        state_->out.push_back(std::move(bytes));
        if (state_->out.size() == 1) write(state_);
    }
    void send_hex(std::string_view hex) { send(unhex(hex)); }
    // Taking the error code keeps this from throwing, so the destructor may call it again after a
    // test has closed the client itself.
    void close() {
        std::error_code ignored;
        state_->socket.close(ignored);
    }

    // A reference to the live list, which grows while the loop runs. Each frame keeps its four
    // suffix bytes.
    const std::vector<std::string>& frames() const { return state_->frames; }
    std::vector<std::string> hex_frames() const {
        std::vector<std::string> out;
        for (const auto& frame : state_->frames) out.push_back(tuya::to_hex(frame));
        return out;
    }
    /// The peer closed the connection.
    bool ended() const { return state_->ended; }
    /// Where the client connects from, as the listener sees it: "address:port".
    std::string local_name() const {
        // Throws once this side's socket is closed, so a test takes the name before calling
        // close(). A connection ended by the peer can still be named.
        const auto local = state_->socket.local_endpoint();
        return local.address().to_string() + ":" + std::to_string(local.port());
    }

  private:
    // Owned jointly by the client and its pending handlers, so the socket and the buffers last
    // until the last handler has run.
    struct State {
        explicit State(asio::io_context& context) : socket(context) {}
        tcp::socket socket;
        std::array<char, 4096> chunk{};
        // Bytes received and not yet ended by a suffix; the start of a frame waits here for its
        // rest.
        std::string in;
        std::vector<std::string> frames;
        // The front entry is the one being written and stays until that write completes, since
        // asio does not copy the buffer.
        std::deque<std::string> out;
        // Set by whatever error ends the reading, which includes the end of the stream.
        bool ended = false;
    };

    // Keeps one read outstanding at a time. The handler's copy of the pointer keeps the chunk
    // buffer alive while asio writes into it.
    static void read(std::shared_ptr<State> state) {
        auto& socket = state->socket;
        socket.async_read_some(
            asio::buffer(state->chunk), [state](std::error_code ec, std::size_t n) {
                // No further read is started, so the chain ends and this handler's hold on the
                // state goes with it.
                if (ec) {
                    state->ended = true;
                    return;
                }
                state->in.append(state->chunk.data(), n);
                // One read may bring several frames or a part of one. Two pongs and half a third
                // give two frames and leave the half in `in`. The search covers the kept bytes
                // too, so a suffix split between two reads is found.
                for (auto end = state->in.find(tuya::MAGIC_SUFFIX_BYTES); end != std::string::npos;
                     end = state->in.find(tuya::MAGIC_SUFFIX_BYTES)) {
                    state->frames.push_back(state->in.substr(0, end + 4));
                    state->in.erase(0, end + 4);
                }
                read(state);
            });
    }

    // Sends the front entry whole: async_write completes after the last byte or on an error, not
    // after a partial write.
    static void write(std::shared_ptr<State> state) {
        auto& socket = state->socket;
        asio::async_write(socket, asio::buffer(state->out.front()),
                          [state](std::error_code ec, std::size_t) {
                              state->out.pop_front();
                              // After an error the rest of the queue stays unsent.
                              if (!ec && !state->out.empty()) write(state);
                          });
    }

    std::shared_ptr<State> state_;
};

// Simulator and clients share one context on the test's own thread, so neither makes progress
// except inside run_until(), run_for() or a direct run of the context. A test calls start() before
// connect(), because the port is unknown until then, and waits for an effect before checking it.
class SimExchange : public ::testing::Test {
  protected:
    // Builds settings a test may still change before start(). The log callback captures the
    // fixture, so a simulator made from them must not outlive it.
    SimulatorOptions options(tuya::ProtocolVersion version = tuya::VERSION_3_3) {
        SimulatorOptions o = simulator_options(address);
        o.log_frames = true;
        o.version = version;
        // Nothing moves on by itself unless a test asks for it.
        o.timing = {.drain_interval = 1h, .charge_interval = 1h, .recharge_duration = 1h};
        // The line is a view, so it is copied into a string of its own to be kept.
        o.log_output = [this](std::string_view line) { log.emplace_back(line); };
        return o;
    }
    // Replaces a simulator that is already there, destroying the old one first, and keeps the port
    // that the new one reports.
    void start(SimulatorOptions o) {
        sim.emplace(context.get_executor(), std::move(o));
        port = sim->start();
    }
    /// Starts a vacuum that misbehaves in the ways `faults` asks for.
    void start(const Faults& faults) {
        auto o = options();
        o.faults = faults;
        start(o);
    }
    // Held by pointer so that a test can end the connection early, by reset() or by leaving a
    // scope.
    std::unique_ptr<RawClient> connect() {
        return std::make_unique<RawClient>(context, address, port);
    }
    /// Connects and sends frames given in hexadecimal, in order.
    std::unique_ptr<RawClient> connect_sending(std::initializer_list<std::string_view> frames) {
        // The frames are queued here and leave once the loop runs, so the test can still set
        // things up before waiting.
        auto client = connect();
        for (const auto frame : frames) client->send_hex(frame);
        return client;
    }
    // Stops at `count` or more, since one turn of the loop may bring extra frames. Tests that must
    // exclude extras compare the whole list afterwards. Callers assert the result, because
    // indexing the frames is valid just when it is true.
    bool wait_frames(const RawClient& client, std::size_t count) {
        return run_until(context, [&] { return client.frames().size() >= count; });
    }
    /// A new connection is served: a ping on it gets its pong.
    ::testing::AssertionResult serves_a_new_connection() {
        // The client is local, so its connection closes on return. Returning an AssertionResult
        // puts the reason into the failure message of the calling test.
        auto client = connect_sending({PING_77});
        if (!wait_frames(*client, 1)) return ::testing::AssertionFailure() << "no answer";
        if (client->hex_frames()[0] != PONG_77)
            return ::testing::AssertionFailure() << "answered " << client->hex_frames()[0];
        return ::testing::AssertionSuccess();
    }
    // Uses the 3.3 cipher whatever version the simulator speaks. That also serves for a pong at
    // 3.1, whose payload is empty. A damaged frame throws.
    Message decode(std::string_view frame) { return Message::from_bytes(frame, &cipher); }
    // Joins without a separator, as the logged lines bring their own newline.
    std::string log_text() const {
        std::string text;
        for (const auto& line : log) text += line;
        return text;
    }

    const std::string address = loopback(Block::sim_exchange, 1);
    // Declared before the simulator, which is built on its executor, so that it is destroyed after
    // it.
    asio::io_context context;
    tuya::TuyaCipher cipher{KEY, tuya::VERSION_3_3};
    std::vector<std::string> log;
    std::optional<Simulator> sim;  // after what its log writes to, which it outlives not
    // Zero until start() has filled it in.
    std::uint16_t port = 0;
};

TEST_F(SimExchange, StatusQueryGetsEveryDataPointUnderTheQuerysSequence) {
    start(options());
    auto client = connect_sending({QUERY_3_3});
    ASSERT_TRUE(wait_frames(*client, 1));
    // Comparing whole frames checks the sequence as well: the reply carries the query's 1234.
    EXPECT_EQ(client->hex_frames(), hex_list({STATUS_REPLY_3_3}));
    expect_device_layout(client->frames()[0]);
    ASSERT_EQ(sim->received().size(), 1u);
    EXPECT_EQ(sim->received()[0].connection, 0u);
    // 0xa is the command and 1234 the sequence, so the simulator decrypted the query and read its
    // header as sent.
    EXPECT_EQ(sim->received()[0].message.repr(),
              "Message(0xa, {'gwId': 'abc123', 'devId': 'abc123'}, 1234, None)");
}

TEST_F(SimExchange, PingGetsAPongOfTheSameSequence) {
    start(options());
    auto client = connect_sending({PING_77, PING_3_3});
    ASSERT_TRUE(wait_frames(*client, 2));
    EXPECT_EQ(client->hex_frames()[0], PONG_77);
    // The second ping has sequence 0 and so has its pong, which shows that the number is echoed
    // and not counted up.
    EXPECT_EQ(decode(client->frames()[1]).repr(), "Message(0x9, b'', 0, None)");
    for (const auto& frame : client->frames()) expect_device_layout(frame);
}

// One request gives two frames in a fixed order: the acknowledgement with the request's sequence,
// 42, then a report of the changed state.
TEST_F(SimExchange, SetIsAcknowledgedThenReported) {
    start(options());
    auto client = connect_sending({SET_AUTO_3_3});
    ASSERT_TRUE(wait_frames(*client, 2));
    EXPECT_EQ(client->hex_frames(), hex_list({ACK_42, REPORT_RUNNING_3_3}));
    // The request set data point 5 alone; the change of 15 is the simulator's own reaction.
    EXPECT_EQ(sim->dps()["15"], "Running");
    EXPECT_EQ(sim->received().at(0).message.payload["dps"], Json::parse(R"({"5":"auto"})"));
}

TEST_F(SimExchange, StateMovesOnByItselfAndEveryConnectionHears) {
    auto o = options();
    // Short enough to watch each stage: the battery drops every 30 ms, and the way back to the
    // dock takes 100 ms.
    o.timing = {.drain_interval = 30ms, .charge_interval = 30ms, .recharge_duration = 100ms};
    start(o);
    auto setter = connect();
    auto listener = connect();
    // A connection completed by the kernel may not have been accepted by the simulator yet.
    // Without this wait the first reports could go out before the listener is among the open
    // connections.
    ASSERT_TRUE(run_until(context, [&] { return sim->open_connections() == 2; }));
    // Looks through the frames received so far for a report with this value. contains() is asked
    // first because a report need not carry every data point.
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
    // 99 is the step before 98, a drain interval earlier, so once the listener has 98 no further
    // wait is made for the setter's 99.
    EXPECT_TRUE(reported(*setter, "104", 99));

    const CodecDevice peer;
    // Built here with sequence 43 instead of taken from the stored frames. Setting 101 makes the
    // running vacuum report Recharge and, when the recharge duration is over, Charging.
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
    // The ping's CRC covers the header as well, which is taken too.
    auto client = connect_sending({QUERY_3_1, SET_AUTO_3_1, PING_3_3});
    // Three requests give four frames, as the set is answered by an acknowledgement and a report.
    ASSERT_TRUE(wait_frames(*client, 4));
    const auto expected = hex_list({STATUS_REPLY_3_1, ACK_42, REPORT_RUNNING_3_1});
    const auto frames = client->hex_frames();
    // Parentheses matter: with braces the deduced type would be a vector of two iterators instead
    // of a vector of strings.
    EXPECT_EQ(std::vector(frames.begin(), frames.begin() + 3), expected);
    EXPECT_EQ(decode(client->frames()[3]).repr(), "Message(0x9, b'', 0, None)");
    // Zero shows that the last ping, with its wider CRC, was accepted and not merely passed over.
    EXPECT_EQ(sim->invalid_frames(), 0u);
}

TEST_F(SimExchange, RefusesAPayloadOnlyCrcAtVersion33) {
    start(options());
    auto client = connect_sending({PING_NO_DEVICE, PING_77});
    ASSERT_TRUE(wait_frames(*client, 1));
    // The good ping's pong is the first frame to arrive, so the refused ping got no answer and did
    // not cost the client its connection.
    EXPECT_EQ(client->hex_frames()[0], PONG_77);
    EXPECT_EQ(sim->invalid_frames(), 1u);
}

// Faults ---------------------------------------------------------------------------------------

TEST_F(SimExchange, SilentAnswersNothing) {
    start(Faults{.silent = true});
    auto client = connect_sending({PING_77, SET_AUTO_3_3});
    // No frame will arrive to wait for, so the test watches what the simulator has received.
    ASSERT_TRUE(run_until(context, [&] { return sim->received().size() == 2; }));
    // Clears the fault on the running simulator; the connection stays open.
    sim->set_faults({});
    client->send_hex(PING_3_3);
    ASSERT_TRUE(wait_frames(*client, 1));
    // Frames leave in order, so anything sent while silent would have come first.
    EXPECT_EQ(decode(client->frames()[0]).repr(), "Message(0x9, b'', 0, None)");
    // Silence holds back the answers, not the effect: the set sent meanwhile was still carried
    // out.
    EXPECT_EQ(sim->dps()["15"], "Running");
}

TEST_F(SimExchange, NoPongsLeavesPingsUnanswered) {
    start(Faults{.no_pongs = true});
    auto client = connect_sending({PING_77, QUERY_3_3});
    ASSERT_TRUE(wait_frames(*client, 1));
    // Requests are answered in order, so a status reply in first place means that the ping before
    // it was left out.
    EXPECT_EQ(client->hex_frames()[0], STATUS_REPLY_3_3);
}

TEST_F(SimExchange, CloseAfterEndsTheConnectionOnItsNthFrame) {
    start(Faults{.close_after = 2});
    auto client = connect_sending({PING_77, QUERY_3_3, PING_3_3});
    ASSERT_TRUE(run_until(context, [&] { return client->ended(); }));
    // With a limit of 2, the first frame is answered, the second is received but ends the
    // connection unanswered, and the third is not taken in. Hence one pong here and two messages
    // below.
    EXPECT_EQ(client->hex_frames(), hex_list({PONG_77}));
    EXPECT_EQ(sim->received().size(), 2u);
    EXPECT_TRUE(run_until(context, [&] { return sim->open_connections() == 0; }));
    // Each connection has its own count.
    EXPECT_TRUE(serves_a_new_connection());
}

// A fault given as a number spoils that many frames. Each case sends the same request twice with a
// count of 1, so the first answer is spoilt and the second must be right.
TEST_F(SimExchange, SpoiltFramesThenGoodOnes) {
    struct Case {
        std::string name;
        Faults faults;
        std::string_view request;
        // Gets the raw bytes of the spoilt frame, not the hexadecimal text.
        std::function<void(const std::string&)> check_spoilt;
        std::string_view good;
    };
    const std::vector<Case> cases = {
        {"bad CRC", Faults{.bad_crc = 1}, PING_77,
         [&](const std::string& frame) {
             EXPECT_EQ(frame.size(), unhex(PONG_77).size());
             // Bytes 0 to 19 are the header and the return code and must be unharmed; bytes 20 to
             // 23 are the CRC, the one part that differs.
             EXPECT_EQ(frame.substr(0, 20), unhex(PONG_77).substr(0, 20));
             EXPECT_NE(frame.substr(20, 4), unhex(PONG_77).substr(20, 4));
             EXPECT_THROW(decode(frame), tuya::InvalidMessage);
         },
         PONG_77},
        {"undecodable payload", Faults{.undecodable = 1}, QUERY_3_3,
         [&](const std::string& frame) {
             EXPECT_EQ(tuya::to_hex(frame), UNDECODABLE_REPLY);
             // A different exception from that of the bad CRC, so the two faults exercise separate
             // failures in a client.
             EXPECT_THROW(decode(frame), tuya::MessageDecodeFailed);
         },
         STATUS_REPLY_3_3},
        {"over-long frame", Faults{.over_long = 1}, PING_77,
         [&](const std::string& frame) {
             // One byte more than a client buffers, suffix included, with no suffix before its end.
             EXPECT_EQ(frame.size(), 65'541u);
             // The frame is well formed apart from its size: its length word must read 65,541 - 16
             // = 65,525 and its CRC must match.
             expect_device_layout(frame);
             EXPECT_EQ(read_word(frame, 4), 77u);
             EXPECT_EQ(read_word(frame, 8), 9u);
         },
         PONG_77},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Destroys the previous case's simulator before the next one starts, so state and fault
        // counts begin afresh.
        sim.reset();
        start(c.faults);
        auto client = connect();
        client->send_hex(c.request);
        client->send_hex(c.request);
        ASSERT_TRUE(wait_frames(*client, 2));
        c.check_spoilt(client->frames()[0]);
        EXPECT_EQ(client->hex_frames()[1], c.good);
        // The count that was 1 has run down to 0, and the other two were 0 from the start.
        EXPECT_EQ(sim->faults().bad_crc + sim->faults().undecodable + sim->faults().over_long, 0u);
    }
}

TEST_F(SimExchange, PlainSendsUnencryptedJson) {
    start(Faults{.plain = true});
    // Both requests are the encrypted 3.3 ones; the fault changes what the simulator sends, not
    // what it accepts.
    auto client = connect_sending({QUERY_3_3, SET_AUTO_3_3});
    ASSERT_TRUE(wait_frames(*client, 3));
    // A plain status reply is what a 3.1 vacuum sends.
    EXPECT_EQ(client->hex_frames(), hex_list({STATUS_REPLY_3_1, ACK_42, REPORT_RUNNING_PLAIN}));
}

TEST_F(SimExchange, DelayHoldsEveryFrameBackInOrder) {
    start(Faults{.delay = 150ms});
    auto client = connect();
    // Taken before sending, so the measured time includes the whole delay. There is no upper bound
    // to the check, so a slow machine does not fail it.
    const auto sent = Clock::now();
    client->send_hex(PING_77);
    client->send_hex(QUERY_3_3);
    ASSERT_TRUE(wait_frames(*client, 1));
    EXPECT_GE(Clock::now() - sent, 150ms);
    ASSERT_TRUE(wait_frames(*client, 2));
    EXPECT_EQ(client->hex_frames(), hex_list({PONG_77, STATUS_REPLY_3_3}));
}

// Connections and robustness ------------------------------------------------------------------

TEST_F(SimExchange, ServesTwoConnectionsAtOnce) {
    start(options());
    auto first = connect();
    auto second = connect_sending({PING_77});
    // Waiting for this pong fixes the order of the messages checked below: the second connection's
    // ping, then the first one's set.
    ASSERT_TRUE(wait_frames(*second, 1));
    first->send_hex(SET_AUTO_3_3);
    ASSERT_TRUE(wait_frames(*first, 2));
    ASSERT_TRUE(wait_frames(*second, 2));
    EXPECT_EQ(first->hex_frames(), hex_list({ACK_42, REPORT_RUNNING_3_3}));
    // The report reaches both connections, while the acknowledgement goes just to the one that
    // asked.
    EXPECT_EQ(second->hex_frames(), hex_list({PONG_77, REPORT_RUNNING_3_3}));
    ASSERT_EQ(sim->received().size(), 2u);
    // The index follows the order of connecting, not of speaking: the second client spoke first
    // and is still number 1.
    EXPECT_EQ(sim->received()[0].connection, 1u);
    EXPECT_EQ(sim->received()[1].connection, 0u);
    EXPECT_EQ(sim->connections_accepted(), 2u);
    EXPECT_EQ(sim->open_connections(), 2u);
}

TEST_F(SimExchange, SingleClientClosesEveryFurtherConnectionWhileOneIsOpen) {
    auto o = options();
    o.single_client = true;
    start(o);
    auto first = connect_sending({PING_77});
    // The pong proves that the first connection is being served before the second one tries.
    ASSERT_TRUE(wait_frames(*first, 1));
    // The second is let in by the kernel and closed unanswered; the first goes on as before.
    auto second = connect_sending({PING_77});
    ASSERT_TRUE(run_until(context, [&] { return second->ended(); }));
    EXPECT_TRUE(second->frames().empty());
    first->send_hex(SET_AUTO_3_3);
    ASSERT_TRUE(wait_frames(*first, 3));
    EXPECT_EQ(first->hex_frames(), hex_list({PONG_77, ACK_42, REPORT_RUNNING_3_3}));
    // A refused connection is counted apart and does not raise the number accepted.
    EXPECT_EQ(sim->connections_accepted(), 1u);
    EXPECT_EQ(sim->connections_refused(), 1u);
    EXPECT_NE(log_text().find(second->local_name() + " refused: one client at a time, and " +
                              first->local_name() + " is connected\n"),
              std::string::npos)
        << log_text();

    // Once the first has gone, the next one is served.
    first->close();
    // The simulator has to notice the departure first, or it would refuse the next client too.
    ASSERT_TRUE(run_until(context, [&] { return sim->open_connections() == 0; }));
    EXPECT_TRUE(serves_a_new_connection());
    EXPECT_EQ(sim->connections_refused(), 1u);
}

TEST_F(SimExchange, MalformedClientFramesAreLoggedAndSkipped) {
    start(options());
    auto client = connect();
    std::string ping = unhex(PING_77);
    std::string bad_crc = ping;
    // The ping is 24 bytes: 16 of header, 4 of CRC, 4 of suffix. Byte 17 lies in the CRC, and
    // flipping one bit is sure to change it.
    bad_crc[17] ^= 0x10;
    std::string bad_length = ping;
    // Byte 15 is the lowest of the length word. It should read 24 - 16 = 8 and now claims 32.
    bad_length[15] = 0x20;
    // Ends in a suffix, so it is cut off as a frame although it has no header.
    std::string bytes = std::string("junk") + std::string(tuya::MAGIC_SUFFIX_BYTES);
    bytes += unhex(UNDECODABLE_QUERY);
    bytes += bad_crc + bad_length + ping;
    client->send(bytes);  // all in one write
    ASSERT_TRUE(wait_frames(*client, 1));
    EXPECT_EQ(client->hex_frames(), hex_list({PONG_77}));
    // The junk, the undecodable query, the bad CRC and the bad length make four. They precede the
    // good ping, so its pong means they have been dealt with.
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
    // With `begin` following `end`, the pieces are byte 0, bytes 1 to 9, the rest up to half of
    // the suffix, and its last two bytes.
    for (const std::size_t end :
         {std::size_t{1}, std::size_t{10}, query.size() - 2, query.size()}) {
        client->send(query.substr(begin, end - begin));
        begin = end;
        // Lets this piece go out and be read before the next is queued; without it, several pieces
        // could arrive together.
        run_for(context, 20ms);
        // An answer is allowed after the last piece alone.
        EXPECT_TRUE(client->frames().empty() || end == query.size());
    }
    ASSERT_TRUE(wait_frames(*client, 1));
    EXPECT_EQ(client->hex_frames()[0], STATUS_REPLY_3_3);
    EXPECT_EQ(sim->received().size(), 1u);
}

TEST_F(SimExchange, AClientLeavingMidFrameIsNoHarm) {
    start(options());
    {
        // The scope ends the client: its destructor closes the connection with the query half
        // sent.
        auto client = connect();
        client->send(unhex(QUERY_3_3).substr(0, 30));
        ASSERT_TRUE(run_until(context, [&] { return sim->open_connections() == 1; }));
        // Time for the 30 bytes to be read, since the log line checked below gives that number.
        run_for(context, 20ms);
    }
    ASSERT_TRUE(run_until(context, [&] { return sim->open_connections() == 0; }));
    EXPECT_NE(log_text().find("closed in the middle of a frame (30 bytes unread)"),
              std::string::npos);
    EXPECT_TRUE(serves_a_new_connection());
}

TEST_F(SimExchange, AnOverLongClientFrameEndsItsConnection) {
    start(options());
    auto client = connect();
    // No suffix occurs in these bytes, so the simulator cannot find an end to skip to. It closes
    // the connection, where a malformed frame that has a suffix is skipped.
    client->send(std::string(65'541, 'x'));
    ASSERT_TRUE(run_until(context, [&] { return client->ended(); }));
    EXPECT_TRUE(client->frames().empty());
    EXPECT_TRUE(serves_a_new_connection());
}

TEST_F(SimExchange, TestsCanPushReportsRawBytesAndHangUps) {
    start(options());
    auto first = connect();
    auto second = connect();
    // A report goes to the connections open at that moment, so both must have been accepted first.
    ASSERT_TRUE(run_until(context, [&] { return sim->open_connections() == 2; }));
    sim->push_report(Json::parse(R"({"15":"Sleeping"})"));
    ASSERT_TRUE(wait_frames(*first, 1));
    ASSERT_TRUE(wait_frames(*second, 1));
    EXPECT_EQ(decode(first->frames()[0]).repr(),
              "Message(0x8, {'devId': 'abc123', 'dps': {'15': 'Sleeping'}}, 0, None)");
    EXPECT_EQ(second->frames()[0], first->frames()[0]);
    // Pushing a report changes the simulator's own state as well as telling the clients.
    EXPECT_EQ(sim->dps()["15"], "Sleeping");

    // The second argument picks the connection by its index, here the second client; the first
    // one's count, checked at the end, stays at 1.
    sim->send_raw(unhex(PONG_77), 1);
    ASSERT_TRUE(wait_frames(*second, 2));
    EXPECT_EQ(second->hex_frames()[1], PONG_77);

    // Hangs up on the clients but keeps listening, as the new connection at the end shows.
    sim->close_connections();
    ASSERT_TRUE(run_until(context, [&] { return first->ended() && second->ended(); }));
    EXPECT_EQ(first->frames().size(), 1u);
    EXPECT_TRUE(serves_a_new_connection());
}

TEST_F(SimExchange, StopEndsEveryTask) {
    start(options());
    auto client = connect();
    ASSERT_TRUE(run_until(context, [&] { return sim->open_connections() == 1; }));
    sim->stop();
    ASSERT_TRUE(run_until(context, [&] { return client->ended(); }));
    // The client's own pending handlers would otherwise be work left in the loop.
    client.reset();
    // With the listener, the connections and the state's timer gone, the loop runs dry.
    context.restart();
    const auto begin = Clock::now();
    // run_for() returns early once no work is left. The timers are set to an hour, so one still
    // pending would hold the loop for the full 2 s and fail the check for less than 1 s.
    context.run_for(2s);
    EXPECT_LT(Clock::now() - begin, 1s);
    tcp::socket socket(context);
    std::error_code ec;
    // The error code form does not throw, so the refusal itself can be compared: nothing listens
    // on the port now.
    socket.connect(tcp::endpoint(asio::ip::make_address(address), port), ec);
    EXPECT_EQ(ec, asio::error::connection_refused);
}

TEST_F(SimExchange, ListensOnAnyLoopbackAddressAndTheDevicePort) {
    auto o = options();
    o.address = loopback(Block::sim_exchange, 2);
    o.port = 6668;
    start(o);
    EXPECT_EQ(port, 6668);
    // Made directly, because connect() uses the fixture's address and this test listens on
    // another.
    RawClient client(context, o.address, port);
    client.send_hex(PING_77);
    ASSERT_TRUE(wait_frames(client, 1));
}

TEST_F(SimExchange, RefusesBadSettings) {
    struct Case {
        std::string name;
        std::function<void(SimulatorOptions&)> change;
        // True when the constructor is to refuse the setting; false when construction passes and
        // start() refuses, as with the addresses.
        bool at_construction;
    };
    // The short key has 15 characters. The non-ASCII one has 14 and a two-byte letter, so it is 16
    // bytes long and must be refused for its content, not its length.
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
            // Reached when construction did not throw, which is an error for the cases meant to
            // fail there.
            EXPECT_FALSE(c.at_construction);
            simulator.start();
            ADD_FAILURE() << "started";
        } catch (const std::invalid_argument& e) {
            // The message may describe the problem but must not repeat the key, which could end up
            // in a log.
            EXPECT_EQ(std::string(e.what()).find(key), std::string::npos);
        }
    }
}

TEST_F(SimExchange, LogsEachFrameDecodedAndNeverTheKey) {
    start(options());
    auto client = connect_sending({PING_77, SET_AUTO_3_3});
    ASSERT_TRUE(wait_frames(*client, 3));
    // Taken while the client is still connected, since its address cannot be read after closing.
    const std::string peer = "dustel-sim: " + client->local_name() + " ";
    ASSERT_FALSE(log.empty());
    for (const auto& line : log) {
        EXPECT_EQ(line.substr(0, peer.size()), peer);
        EXPECT_EQ(line.back(), '\n');
        EXPECT_EQ(line.find(KEY), std::string::npos) << line;
    }
    const std::string text = log_text();
    // The arrow gives the direction as the simulator sees it: "<-" is received, "->" is sent.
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
    auto client = connect_sending({PING_77});
    ASSERT_TRUE(wait_frames(*client, 1));
    // The callback is still set, so an empty list shows that the switch itself stops the output.
    EXPECT_TRUE(log.empty());
}

// The program --------------------------------------------------------------------------------

// dustel-sim with `arguments`, started from the build's own directory.
std::vector<std::string> sim_command(const std::vector<std::string>& arguments) {
    // The program's path comes first, followed by the arguments in their order.
    std::vector<std::string> command = {std::string(DUSTEL_BIN_DIR) + "/dustel-sim"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
}

TEST(SimProgram, ServesOnAFreePortAndStopsOnASignal) {
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        // Port 0 lets the kernel choose a free port, so the test has to read the number from the
        // program's output.
        ChildProcess program(sim_command({"--port", "0", "--device_id", "abc123", "--local_code",
                                          std::string(KEY), "--recharge_duration", "1000"}));
        // Waiting for the newline makes sure that the line, and so the port number in it, is
        // complete.
        ASSERT_TRUE(program.wait_for([&] { return program.out_contains("\n"); }, 5s))
            << program.err();
        const std::string& line = program.out();
        // Told no address, it listens on its default, the first loopback address.
        const std::string address = loopback(Block::program_default, 1);
        const std::string listening = "listening on " + address + ":";
        ASSERT_EQ(line.substr(0, listening.size()), listening) << line;
        // stoi() stops at the first character that is not a digit, so what follows the number does
        // no harm.
        const auto port = static_cast<std::uint16_t>(std::stoi(line.substr(listening.size())));

        asio::io_context context;
        RawClient client(context, address, port);
        client.send_hex(PING_77);
        client.send_hex(QUERY_3_3);
        ASSERT_TRUE(run_until(
            context, [&] { return client.frames().size() == 2; }, 5s));
        EXPECT_EQ(client.hex_frames(), hex_list({PONG_77, STATUS_REPLY_3_3}));

        // Process listings do not show the key.
        const std::string command_line =
            file_text("/proc/" + std::to_string(program.pid()) + "/cmdline");
        EXPECT_EQ(command_line.find(KEY), std::string::npos);
        // Guards the check above: an empty or unreadable listing would contain no key either.
        EXPECT_NE(command_line.find("--local_code"), std::string::npos);

        program.signal(signal);
        // The signal must lead to an orderly exit with status 0, not to death by the signal.
        EXPECT_EQ(program.wait(5s), 0);
        EXPECT_TRUE(run_until(
            context, [&] { return client.ended(); }, 5s));
        // Read after the process has ended, so the log is complete.
        const std::string& err = program.err();
        EXPECT_NE(err.find(" <- Message(0x9, b'', 77, None)\n"), std::string::npos) << err;
        EXPECT_EQ(err.find(KEY), std::string::npos);
    }
}

TEST(SimProgram, UsageAndRefusals) {
    // Serves as a valid argument and as the text that must not turn up in an error message.
    const std::string key(KEY);
    struct Case {
        std::string name;
        std::vector<std::string> arguments;
        int status;
        // A part that the output must contain, not the whole of it. An empty string is found in
        // whatever is printed, so it checks nothing.
        std::string out;
        std::string err;
    };
    // The unknown option and the bad protocol version are given without the required options, yet
    // the error must name them, so what is given is checked before what is absent.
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
        {"bad protocol version",
         {"--protocol=3.2"},
         2,
         "",
         "argument --protocol: must be one of 3.1, 3.3, 3.4, 3.5"},
        {"version", {"--version"}, 0, "dustel-sim " + std::string(dustel::VERSION) + "\n", ""},
        {"protocol version given as --version",
         {"--device_id", "d", "--local_code", key, "--version", "3.4"},
         2,
         "",
         "argument --version: takes no value; the protocol version is given with --protocol"},
        {"not loopback",
         {"--ip", "0.0.0.0", "--port", "0", "--device_id", "d", "--local_code", key},
         2,
         "",
         "Refusing to listen on 0.0.0.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChildProcess program(sim_command(c.arguments));
        // The status tells the outcomes apart: 0 for help and version, 2 for a refusal.
        EXPECT_EQ(program.wait(5s), c.status);
        const std::string& out = program.out();
        const std::string& err = program.err();
        EXPECT_NE(out.find(c.out), std::string::npos) << out;
        EXPECT_NE(err.find(c.err), std::string::npos) << err;
        EXPECT_EQ(err.find(key), std::string::npos);
    }
}

}  // namespace
}  // namespace dustel::sim
