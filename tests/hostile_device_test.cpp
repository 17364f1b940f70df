// The device connection against hostile peers: the simulated vacuum's fault modes, and a raw
// loopback socket for what no simulated vacuum sends (garbage, floods, huge reports, deep
// nesting, resets in mid-frame, peers that never read or never answer). Whatever the peer
// does, the device keeps working, logs what went wrong, reconnects on the next command, and
// gives back the memory the episode took: the dispatch table returns to its initial lists and
// the heap in use to within a small allowance of where it was before. Last, the real program
// against the real simulator, hanging up on it again and again.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sim/device_frame.hpp"
#include "sim/simulator.hpp"
#include "support/child_process.hpp"
#include "support/encrypted_frame.hpp"
#include "support/log_capture.hpp"
#include "support/loop_helpers.hpp"
#include "support/loopback.hpp"
#include "support/memory_use.hpp"
#include "support/raw_listener.hpp"
#include "support/scripted_peer.hpp"
#include "support/simulator_options.hpp"
#include "support/test_vectors.hpp"
#include "tuya/client/device.hpp"
#include "tuya/client/use_tuple.hpp"
#include "tuya/client/wrapped_callback.hpp"
#include "tuya/codec/words.hpp"

namespace dustel::test {
using namespace ::tuya;
namespace {

using namespace std::chrono_literals;

constexpr auto PING_EVERY = 200ms;

// Memory a first hostile episode may leave in caches that the largest frame bounds: the
// connection's receive buffer (65,540 bytes, in a string that grows by doubling) and the
// logger's line buffer (the hexadecimal of an undecodable payload, 2 x 65,536 characters, in
// a string that grows alike). The writer's batch, sized by the largest burst of sends, comes
// on top of it where a test sends thousands of requests at once. A second, identical episode
// finds them filled: what it leaves behind is noise, or else something that grows with every
// episode.
constexpr std::ptrdiff_t CACHES = 2 * 65'540 + 2 * (2 * 65'536 + 64) + 16 * 1024;
constexpr std::ptrdiff_t NOISE = 16 * 1024;

std::string report(std::string_view dps) {
    return encrypted_frame(0, Message::GRATUITOUS_UPDATE,
                           std::string(R"({"devId":"abc123","dps":)") + std::string(dps) + "}");
}

// Things every hostile episode checks, whatever the peer.
class HostileTest : public ::testing::Test {
  protected:
    void make_device(const std::string& address, std::uint16_t port,
                     std::chrono::milliseconds ping_interval = PING_EVERY) {
        device = TuyaDevice::create(
            io.get_executor(), "abc123", address, test::KEY,
            DeviceOptions{
                .port = port, .ping_interval = ping_interval, .flush_timeout = PING_EVERY});
    }

    std::string line(std::string_view level, std::string_view text) const {
        return std::string(level) + ":dustel.tuya:" + std::string(text) + "\n";
    }
    std::size_t disconnects() const {
        return logs.count(line("DEBUG", "Disconnected from " + device->display()));
    }
    std::size_t invalid_lines() const {
        return logs.count_prefix("ERROR:dustel.tuya:Invalid message from " + device->display() +
                                 ": ");
    }
    std::size_t undecodable_lines() const {
        return logs.count(line("ERROR", "Failed to decrypt message from " + device->display()));
    }

    ReplyCallback counting(int& fired) {
        return [&fired](Message, std::shared_ptr<TuyaDevice>) -> asio::awaitable<void> {
            ++fired;
            co_return;
        };
    }

    void expect_initial_table() {
        EXPECT_EQ(device->handler_count(Message::SET_COMMAND), 0u);
        EXPECT_EQ(device->handler_count(Message::GRATUITOUS_UPDATE), 1u);
        EXPECT_EQ(device->handler_count(Message::PING_COMMAND), 1u);
        EXPECT_EQ(device->handler_count(Message::GET_COMMAND), 1u);
    }

    /// What the peer itself has recorded, dropped so that it does not count as the device's.
    virtual void forget() {}

    /// Heap in use once the loop has freed what finished: a lost connection lives on until
    /// its keep-alive chain wakes up, at most one interval later. Captured log lines and the
    /// peer's records do not count.
    std::size_t settled_heap() {
        run_for(io, PING_EVERY + 50ms);
        logs.lines.clear();
        logs.lines.shrink_to_fit();
        forget();
        return heap_in_use();
    }

    void expect_growth(const char* what, std::size_t before, std::size_t after,
                       std::ptrdiff_t bound) {
        const auto growth =
            static_cast<std::ptrdiff_t>(after) - static_cast<std::ptrdiff_t>(before);
        std::printf("    heap in use %s: %zu -> %zu bytes (%+td)\n", what, before, after, growth);
        RecordProperty(std::string("heap_growth_") + what, std::to_string(growth));
        EXPECT_LE(growth, bound) << what;
    }

    /// Runs `episode` twice, from a warmed-up device, and compares the heap in use before,
    /// between and after.
    void expect_bounded(const std::function<void()>& episode) {
        const std::size_t before = settled_heap();
        episode();
        if (HasFatalFailure()) return;
        const std::size_t between = settled_heap();
        episode();
        if (HasFatalFailure()) return;
        const std::size_t after = settled_heap();
        expect_growth("first", before, between, CACHES);
        expect_growth("second", between, after, NOISE);
    }

    asio::io_context io;
    LogCapture logs;
    std::shared_ptr<TuyaDevice> device;
};

// ---------------------------------------------------------------------------------------
// A raw loopback peer, scripted down to the byte.

class RawPeerTest : public HostileTest {
  protected:
    /// A peer on this file's loopback address `host`, and a device for it.
    void start(std::uint8_t host, std::chrono::milliseconds ping_interval = PING_EVERY) {
        const std::string address = loopback(Block::hostile_device, host);
        peer = std::make_unique<ScriptedPeer>(io, address);
        make_device(address, peer->port(), ping_interval);
    }

    void forget() override {
        if (!peer) return;
        for (auto& link : peer->links) {
            link->bytes.clear();
            link->bytes.shrink_to_fit();
            link->frames.clear();
            link->frames.shrink_to_fit();
        }
    }
    std::size_t current_link() const { return peer->links.size() - 1; }

    /// Lets the device go, and keeps the peer until the end of the test: its tasks refer to it,
    /// and they end only once its links have seen the device leave.
    void retire() {
        run_task(io, device->async_disconnect());
        device.reset();
        peer->stop();
        retired.push_back(std::move(peer));
        run_for(io, 10ms);
    }

    /// Connects to a well-behaved peer and runs one acknowledged command, so that what is
    /// allocated once per process or per connection is in place before any measurement.
    void connect_and_warm_up() {
        peer->answer_pings = true;
        peer->acknowledge_sets = true;
        peer->status_dps = R"({"1":true})";
        run_task(io, device->async_connect());
        ASSERT_TRUE(run_until(io, [&] { return device->state().contains("1"); }));
        ASSERT_NO_FATAL_FAILURE(command(1, 0));
    }

    /// The next command goes out on link `link` and its acknowledgement fires its callback.
    void command(int value, std::size_t link) {
        peer->answer_pings = true;
        peer->acknowledge_sets = true;
        int fired = 0;
        Json dps = Json::object();
        dps["104"] = value;
        run_task(io, device->async_set(std::move(dps), counting(fired)));
        ASSERT_TRUE(run_until(io, [&] { return fired == 1; })) << "no acknowledgement";
        ASSERT_EQ(peer->links.size(), link + 1);
        const auto& frames = peer->links[link]->frames;
        const auto set = std::find_if(frames.rbegin(), frames.rend(), [](const Message& m) {
            return m.command == Message::SET_COMMAND;
        });
        ASSERT_NE(set, frames.rend());
        EXPECT_EQ(set->payload["dps"]["104"], value);
        EXPECT_TRUE(device->connected());
    }

    /// Writes `pieces` to link `i` back to back, as fast as the device reads them. The peer
    /// answers the device's pings itself, between pieces and never inside one, so that a pong
    /// cannot split a frame. Returns once everything is written or the link has failed.
    bool pour(std::size_t i, std::vector<std::string> pieces,
              std::chrono::milliseconds limit = 30s) {
        peer->answer_pings = false;
        auto finished = std::make_shared<bool>(false);
        asio::co_spawn(
            io,
            [](std::shared_ptr<ScriptedPeer::Link> link, std::vector<std::string> pieces,
               std::shared_ptr<bool> finished, bool& answer_pings) -> asio::awaitable<void> {
                std::size_t seen = 0, pings = 0;
                const auto pongs_due = [&] {
                    std::string pongs;
                    for (; seen < link->frames.size(); ++seen)
                        if (link->frames[seen].command == Message::PING_COMMAND) ++pings;
                    for (; pings > 0; --pings)
                        pongs += sim::device_frame(0, Message::PING_COMMAND, "");
                    return pongs;
                };
                for (auto& piece : pieces) {
                    const std::string bytes = pongs_due() + piece;
                    const auto [ec, n] =
                        co_await asio::async_write(link->socket, asio::buffer(bytes), use_tuple);
                    (void)n;
                    if (ec) break;
                }
                // From here on the peer answers again, and nothing is left unanswered meanwhile.
                answer_pings = true;
                if (const std::string pongs = pongs_due(); !pongs.empty())
                    co_await asio::async_write(link->socket, asio::buffer(pongs), use_tuple);
                *finished = true;
            }(peer->links.at(i), std::move(pieces), finished, peer->answer_pings),
            [](std::exception_ptr) {});
        return run_until(
            io, [&] { return *finished; }, limit);
    }

    /// Sends `sets` set requests with `callback`, back to back, with data points of about
    /// `size` bytes.
    void send_sets(int sets, ReplyCallback callback, std::size_t size = 0) {
        run_task(
            io,
            [](std::shared_ptr<TuyaDevice> device, int sets, ReplyCallback callback,
               std::size_t size) -> asio::awaitable<void> {
                for (int i = 0; i < sets; ++i) {
                    Json dps = Json::object();
                    if (size > 0) {
                        dps["104"] = std::string(size, 'x');
                    } else {
                        dps["104"] = i;
                    }
                    co_await device->async_set(std::move(dps), callback);
                }
            }(device, sets, std::move(callback), size),
            20s);
    }

    std::unique_ptr<ScriptedPeer> peer;
    std::vector<std::unique_ptr<ScriptedPeer>> retired;
};

std::string random_bytes(std::mt19937& random, std::size_t size) {
    std::uniform_int_distribution<int> byte(0, 255);
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(byte(random));
    return out;
}

// Garbage ended by the suffix, so that the device reads it as frames: each piece holds the
// suffix bytes only at its end, and starts with a byte other than the prefix's.
std::vector<std::string> suffixed_garbage(std::mt19937& random, std::size_t count) {
    std::vector<std::string> pieces;
    std::uniform_int_distribution<std::size_t> size(0, 600);
    while (pieces.size() < count) {
        std::string piece = random_bytes(random, size(random)) + std::string(MAGIC_SUFFIX_BYTES);
        if (piece.find(MAGIC_SUFFIX_BYTES) != piece.size() - 4 || piece[0] == '\0') continue;
        pieces.push_back(std::move(piece));
    }
    return pieces;
}

std::string without_suffix(std::mt19937& random, std::size_t size) {
    std::string out = random_bytes(random, size);
    for (std::size_t at; (at = out.find(MAGIC_SUFFIX_BYTES)) != std::string::npos;) out[at] = 1;
    return out;
}

// Garbage that starts like a frame: the prefix and a header whose length covers the garbage and
// `covered` more bytes, then a suffix of its own soon after the header.
std::string garbage_with_a_header(std::size_t covered) {
    std::string out = sim::device_frame(0, Message::GRATUITOUS_UPDATE, "junk");
    put_word(out, 12, static_cast<std::uint32_t>(out.size() - MESSAGE_PREFIX_SIZE + covered));
    out[20] ^= 0x01;  // and the checksum does not hold
    return out;
}

// A correctly framed report of `total` bytes, plain JSON after the return code.
std::string framed_report_of(std::size_t total) {
    const std::string head = R"({"dps":{"15":")";
    const std::string tail = R"("}})";
    return sim::device_frame(
        0, Message::GRATUITOUS_UPDATE,
        head + std::string(total - 28 - head.size() - tail.size(), 'x') + tail);
}

TEST_F(RawPeerTest, GarbageAndOverLongFrames) {
    std::mt19937 random(20240611);
    struct Case {
        std::string name;
        std::vector<std::string> pieces;
        std::size_t invalid;  // "Invalid message" lines expected
        bool link_lost;
        std::string applied = {};  // a value the device must have taken from the pieces
    };
    // Its header holds the suffix bytes; its length field and its own suffix say where it ends.
    const std::string sequence_43605 = encrypted_frame(
        0xAA55, Message::GRATUITOUS_UPDATE, R"({"devId":"abc123","dps":{"15":"read whole"}})");
    // A report behind garbage with a header whose length covers it to its suffix, or to its
    // middle: the garbage fails its check, and the bytes after its first suffix are read again.
    const std::string behind = report(R"({"15":"behind garbage"})");
    const std::string half_behind = report(R"({"15":"half behind garbage"})");
    const std::vector<Case> cases = {
        {"200 random pieces, each ended by the suffix", suffixed_garbage(random, 200), 200, false},
        // The frame after the garbage is read as its end, and is lost with it.
        {"random bytes without a suffix, then a frame",
         {without_suffix(random, 8'000) + report(R"({"15":"lost"})")},
         1,
         false},
        {"the suffix bytes inside a frame's header", {sequence_43605}, 0, false, "read whole"},
        {"garbage with a header whose length covers the next frame",
         {garbage_with_a_header(behind.size()) + behind},
         1,
         false,
         "behind garbage"},
        {"garbage with a header whose length ends inside the next frame",
         {garbage_with_a_header(half_behind.size() / 2) + half_behind},
         1,
         false,
         "half behind garbage"},
        {"a correctly framed report of 70,000 bytes", {framed_report_of(70'000)}, 0, true},
        {"a megabyte without a suffix", {without_suffix(random, 1'000'000)}, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::printf("  %s\n", c.name.c_str());
        start(1);
        ASSERT_NO_FATAL_FAILURE(connect_and_warm_up());
        int round = 0;
        expect_bounded([&] {
            const std::size_t link = current_link();
            pour(link, c.pieces);
            if (c.link_lost) {
                // Nothing worth reading follows an over-long frame: the device lets the link go.
                ASSERT_TRUE(run_until(
                    io, [&] { return !device->connected(); }, 2s));
                EXPECT_EQ(disconnects(), 1u);
            } else {
                const std::string value = "after garbage " + std::to_string(++round);
                pour(link, {report(R"({"15":")" + value + R"("})")});
                ASSERT_TRUE(run_until(io, [&] { return device->state()["15"] == value; }));
                EXPECT_TRUE(device->connected());
                EXPECT_EQ(disconnects(), 0u);
            }
            if (!c.applied.empty()) {
                const std::string shown = "'15': '" + c.applied + "'";
                EXPECT_TRUE(std::any_of(
                    logs.lines.begin(), logs.lines.end(),
                    [&](const std::string& l) { return l.find(shown) != std::string::npos; }))
                    << "not applied: " << c.applied;
            }
            EXPECT_EQ(invalid_lines(), c.invalid);
            EXPECT_EQ(logs.count_prefix("ERROR:"), c.invalid);
            for (const auto& line : logs.lines)
                EXPECT_EQ(line.find("'lost'"), std::string::npos) << line;
            ASSERT_NO_FATAL_FAILURE(command(2, c.link_lost ? link + 1 : link));
            expect_initial_table();
        });
        retire();
    }
}

// A device that numbers its own frames reaches sequence 43,605, whose bytes are the suffix's,
// after about five days of keep-alive. Wherever TCP splits that frame, it is read whole.
TEST_F(RawPeerTest, FrameWithTheSuffixInItsHeaderIsReadWholeAtEverySplit) {
    start(9, 30s);  // no pong between the pieces
    ASSERT_NO_FATAL_FAILURE(connect_and_warm_up());
    const std::string frame = unhex(REPORT_3_3_AT_43605);
    ASSERT_EQ(frame.find(MAGIC_SUFFIX_BYTES), 4u);
    const std::string updated = "INFO:dustel.tuya:Received updated state " + device->display() +
                                ": {'1': True, '15': 'Running', '104': 87}\n";
    for (std::size_t split = 1; split < frame.size(); ++split) {
        SCOPED_TRACE(split);
        logs.lines.clear();
        peer->write(0, frame.substr(0, split));
        ASSERT_TRUE(run_until(io, [&] { return peer->read_by_client(0); }));
        peer->write(0, frame.substr(split));
        ASSERT_TRUE(run_until(
            io, [&] { return logs.count(updated) == 1 || logs.count_prefix("ERROR:") > 0; }));
        ASSERT_EQ(logs.count_prefix("ERROR:"), 0u) << logs.lines.front();
    }
    EXPECT_TRUE(device->connected());
    ASSERT_NO_FATAL_FAILURE(command(2, 0));
    expect_initial_table();
}

TEST_F(RawPeerTest, FloodOfTenThousandReports) {
    constexpr int REPORTS = 10'000;
    // The pongs queue up behind the flood; a keep-alive shorter than the flood takes to read
    // would rightly let the link go.
    start(2, 30s);
    ASSERT_NO_FATAL_FAILURE(connect_and_warm_up());
    int round = 0;
    expect_bounded([&] {
        const int base = REPORTS * round++;
        std::vector<std::string> chunks;
        for (int i = 0; i < REPORTS; i += 50) {
            std::string chunk;
            for (int j = i; j < i + 50; ++j)
                chunk += report(R"({"104":)" + std::to_string(base + j) + "}");
            chunks.push_back(std::move(chunk));
        }
        const auto started = std::chrono::steady_clock::now();
        ASSERT_TRUE(pour(0, std::move(chunks), 60s));
        ASSERT_TRUE(run_until(
            io, [&] { return device->state()["104"] == base + REPORTS - 1; }, 60s));
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::printf("    %d reports taken in %.3f s\n", REPORTS, seconds);
        RecordProperty("flood_seconds", std::to_string(seconds));

        EXPECT_EQ(logs.count_prefix("INFO:dustel.tuya:Received updated state "),
                  static_cast<std::size_t>(REPORTS));
        EXPECT_EQ(logs.count_prefix("ERROR:"), 0u);
        EXPECT_TRUE(device->connected());
        EXPECT_EQ(disconnects(), 0u);
        ASSERT_NO_FATAL_FAILURE(command(2, 0));
        expect_initial_table();
    });
}

TEST_F(RawPeerTest, ReportsOfAThousandDataPoints) {
    start(3, 30s);  // as for the flood
    ASSERT_NO_FATAL_FAILURE(connect_and_warm_up());
    const auto ids_report = [](int first, int last, int step, int factor) {
        std::string dps = "{";
        for (int id = first; id != last + step; id += step)
            dps += (dps.size() > 1 ? "," : "") +
                   ("\"" + std::to_string(id) + "\":" + std::to_string(id * factor));
        return report(dps + "}");
    };
    // First arrival from 1000 down to 2 (1 is known from the status reply), then updates in
    // the opposite order and one new id.
    pour(0, {ids_report(1000, 2, -1, 0)});
    ASSERT_TRUE(run_until(io, [&] { return device->state().size() == 1'000; }));
    pour(0, {ids_report(1, 1001, 1, 2)});
    ASSERT_TRUE(run_until(io, [&] { return device->state().size() == 1'001; }));

    std::string expected = "{'1': 2";
    for (int id = 1000; id >= 2; --id)
        expected += ", '" + std::to_string(id) + "': " + std::to_string(2 * id);
    expected += ", '1001': 2002}";
    EXPECT_EQ(
        logs.count(line("INFO", "Received updated state " + device->display() + ": " + expected)),
        1u);
    const Json state = device->state();
    auto it = state.begin();
    EXPECT_EQ(it.key(), "1");
    EXPECT_EQ((++it).key(), "1000");
    EXPECT_EQ(std::prev(state.end()).key(), "1001");

    // The same thousand ids over and over: updated in place, nothing accumulates.
    int factor = 3;
    expect_bounded([&] {
        std::vector<std::string> repeats;
        for (int round = 0; round < 200; ++round)
            repeats.push_back(ids_report(1, 1000, 1, factor++));
        pour(0, std::move(repeats));
        ASSERT_TRUE(run_until(
            io, [&] { return device->state()["1000"] == 1000 * (factor - 1); }, 30s));
        EXPECT_EQ(device->state().size(), 1'001u);
        EXPECT_EQ(device->state().begin().key(), "1");
        EXPECT_EQ(std::prev(device->state().end()).key(), "1001");
        EXPECT_EQ(logs.count_prefix("INFO:dustel.tuya:Received updated state "), 200u);
        EXPECT_EQ(logs.count_prefix("ERROR:"), 0u);
        ASSERT_NO_FATAL_FAILURE(command(2, 0));
        expect_initial_table();
    });
}

TEST_F(RawPeerTest, DeepNestingIsUndecodableNotACrash) {
    struct Case {
        const char* name;
        std::string frame;
    };
    std::string closed;
    for (int i = 0; i < 30'000; ++i) closed += '[';
    for (int i = 0; i < 30'000; ++i) closed += ']';
    std::string objects;
    for (int i = 0; i < 12'000; ++i) objects += R"({"a":)";
    const Case cases[] = {
        {"60,000 '[' in the clear",
         sim::device_frame(0, Message::GRATUITOUS_UPDATE, std::string(60'000, '['))},
        {"60,000 '[' encrypted",
         encrypted_frame(0, Message::GRATUITOUS_UPDATE, std::string(60'000, '['))},
        {"30,000 arrays closed again, under 'dps'",
         encrypted_frame(0, Message::GRATUITOUS_UPDATE, R"({"dps":{"1":)" + closed + "}}")},
        {"12,000 objects, as a status reply", encrypted_frame(1, Message::GET_COMMAND, objects)},
    };
    start(4);
    ASSERT_NO_FATAL_FAILURE(connect_and_warm_up());
    expect_bounded([&] {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            ASSERT_LT(c.frame.size(), 65'540u);
            logs.lines.clear();
            pour(0, {c.frame, report(R"({"15":")" + std::string(c.name) + R"("})")});
            ASSERT_TRUE(run_until(io, [&] { return device->state()["15"] == c.name; }));
            EXPECT_EQ(undecodable_lines(), 1u);
            EXPECT_EQ(logs.count_prefix("ERROR:dustel.tuya:Nesting too deep at position "), 1u);
            EXPECT_EQ(logs.count_prefix("ERROR:"), 2u);
            EXPECT_TRUE(device->connected());
        }
        ASSERT_NO_FATAL_FAILURE(command(2, 0));
        expect_initial_table();
    });
}

TEST_F(RawPeerTest, ResetOrCloseInTheMiddleOfAFrame) {
    const std::string frame = report(R"({"15":"never"})");
    struct Case {
        const char* name;
        std::size_t cut;
        bool reset;  // an RST; otherwise an orderly close (FIN)
    };
    const Case cases[] = {
        {"reset in the header", 7, true},
        {"reset in the payload", 30, true},
        {"reset in the suffix", frame.size() - 2, true},
        {"close in the payload", 30, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::printf("  %s\n", c.name);
        start(5);
        ASSERT_NO_FATAL_FAILURE(connect_and_warm_up());
        expect_bounded([&] {
            const std::size_t link = current_link();
            pour(link, {frame.substr(0, c.cut)});
            run_for(io, 20ms);  // the device has read the first part
            c.reset ? peer->reset(link) : peer->close(link);
            ASSERT_TRUE(run_until(
                io, [&] { return !device->connected(); }, 2s));
            EXPECT_EQ(disconnects(), 1u);
            const std::string failure = line("ERROR", "Connection to " + device->display() +
                                                          " failed: Connection reset by peer");
            EXPECT_EQ(logs.count(failure), c.reset ? 1u : 0u);
            EXPECT_EQ(logs.count_prefix("ERROR:"), c.reset ? 1u : 0u);
            EXPECT_FALSE(device->state().contains("15"));
            ASSERT_NO_FATAL_FAILURE(command(2, link + 1));
            expect_initial_table();
        });
        retire();
    }
}

TEST_F(RawPeerTest, DeviceThatAcceptsAndNeverAnswers) {
    start(6);
    run_task(io, device->async_connect());
    ASSERT_TRUE(run_until(
        io, [&] { return !device->connected(); }, 3 * PING_EVERY));
    logs.lines.clear();
    int fired = 0;
    // A burst of commands reconnects, they all reach the peer, nothing answers, and the
    // keep-alive lets the link go with every callback that waited on it.
    const auto round = [&] {
        const std::size_t link = peer->links.size();
        send_sets(200, counting(fired));
        EXPECT_EQ(device->handler_count(Message::SET_COMMAND), 200u);
        ASSERT_TRUE(run_until(
            io, [&] { return !device->connected(); }, 3 * PING_EVERY));
        ASSERT_TRUE(run_until(io, [&] {
            return peer->links.size() > link && peer->links[link]->frames.size() >= 202;
        }));
        EXPECT_EQ(disconnects(), 1u);
        EXPECT_EQ(logs.count_prefix("ERROR:"), 0u);
        expect_initial_table();
    };
    ASSERT_NO_FATAL_FAILURE(round());
    expect_bounded(round);
    EXPECT_EQ(fired, 0);
    ASSERT_NO_FATAL_FAILURE(command(2, 4));
}

// A listener that never accepts: the handshake completes in the kernel, and nothing ever
// reads. What the device sends piles up in the socket buffers and then in its own queue until
// the keep-alive gives up; the close then waits a bounded time for the queue and drops it.
TEST_F(RawPeerTest, DeviceThatNeverReads) {
    const RawListener listener(loopback_word(Block::hostile_device, 7), 8);
    make_device(loopback(Block::hostile_device, 7), listener.port());

    int fired = 0;
    const auto round = [&](int sets) {
        const auto started = std::chrono::steady_clock::now();
        send_sets(sets, counting(fired), 200);
        ASSERT_TRUE(run_until(
            io, [&] { return !device->connected(); }, 3 * PING_EVERY));
        run_task(io, device->async_wait_closed(), 3 * PING_EVERY);
        std::printf(
            "    %d unread sets queued and dropped in %.3f s\n", sets,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        EXPECT_EQ(disconnects(), 1u);
        expect_initial_table();
    };
    ASSERT_NO_FATAL_FAILURE(round(100));
    expect_bounded([&] { round(20'000); });  // some 6 MB of frames
    EXPECT_EQ(fired, 0);
}

TEST_F(RawPeerTest, DeviceThatAnswersPingsOnly) {
    start(8);
    peer->answer_pings = true;
    int fired = 0;
    // The link stays up on its pongs, while no reply comes for anything else; the callbacks
    // waiting for replies are let go within three intervals. The sets go out in small bursts,
    // each read before the next, so that no pong waits behind a long queue of them.
    const auto phase = [&](int sets) {
        for (int sent = 0; sent < sets; sent += 20) {
            const std::size_t read = peer->links[0]->frames.size();
            send_sets(20, counting(fired));
            ASSERT_TRUE(run_until(io, [&] { return peer->links[0]->frames.size() >= read + 20; }));
        }
        EXPECT_GT(device->handler_count(Message::SET_COMMAND), 0u);
        ASSERT_TRUE(run_until(
            io, [&] { return device->handler_count(Message::SET_COMMAND) == 0; }, 5 * PING_EVERY));
        EXPECT_TRUE(device->connected());
        EXPECT_EQ(disconnects(), 0u);
        EXPECT_EQ(logs.count_prefix("ERROR:"), 0u);
        expect_initial_table();
    };
    run_task(io, device->async_connect(counting(fired)));
    ASSERT_TRUE(run_until(io, [&] { return device->handler_count(Message::GET_COMMAND) == 2; }));
    ASSERT_NO_FATAL_FAILURE(phase(100));
    expect_bounded([&] { phase(2'000); });
    EXPECT_EQ(fired, 0);
    EXPECT_EQ(peer->links.size(), 1u);

    // A slow reply is still awaited: one that comes an interval late fires its callback.
    forget();
    send_sets(1, counting(fired));
    ASSERT_TRUE(run_until(io, [&] { return !peer->links[0]->frames.empty(); }));
    run_for(io, PING_EVERY + PING_EVERY / 2);
    const auto set =
        std::find_if(peer->links[0]->frames.begin(), peer->links[0]->frames.end(),
                     [](const Message& m) { return m.command == Message::SET_COMMAND; });
    ASSERT_NE(set, peer->links[0]->frames.end());
    pour(0, {sim::device_frame(set->sequence, Message::SET_COMMAND, "")});
    ASSERT_TRUE(run_until(io, [&] { return fired == 1; }));
    ASSERT_NO_FATAL_FAILURE(command(2, 0));  // a peer that starts answering is served at once
}

// ---------------------------------------------------------------------------------------
// The simulated vacuum's fault modes.

class SimulatedFaultTest : public HostileTest {};

TEST_F(SimulatedFaultTest, EveryFaultModeIsSurvived) {
    struct Case {
        const char* name;
        sim::Faults faults;
        int reports;       // pushed by the vacuum while the fault is on
        bool set;          // a set with a callback sent while the fault is on
        bool link_lost;    // the device ends up disconnected
        int acknowledged;  // of that set
        std::size_t invalid, undecodable;
    };
    const Case cases[] = {
        {"silent", {.silent = true}, 1, true, true, 0, 0, 0},
        {"no pongs", {.no_pongs = true}, 1, true, true, 1, 0, 0},
        {"close after the next frame", {.close_after = 1}, 0, true, true, 0, 0, 0},
        {"bad CRC twice", {.bad_crc = 2}, 3, false, false, 0, 2, 0},
        {"undecodable twice", {.undecodable = 2}, 3, false, false, 0, 0, 2},
        {"over-long", {.over_long = 1}, 1, false, true, 0, 0, 0},
        {"plain", {.plain = true}, 2, true, false, 1, 0, 0},
        {"delay of a third of the interval", {.delay = PING_EVERY / 3}, 1, true, false, 1, 0, 0},
        {"delay of twice the interval", {.delay = 2 * PING_EVERY}, 0, false, true, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::printf("  %s\n", c.name);
        const std::string address = loopback(Block::hostile_device, 20);
        sim::SimulatorOptions options = test::simulator_options(address);
        options.keep_received = false;
        sim::Simulator simulator(io.get_executor(), options);
        make_device(address, simulator.start());

        int fired = 0;
        const auto command = [&](int value) {
            Json dps = Json::object();
            dps["104"] = value;
            run_task(io, device->async_set(std::move(dps), counting(fired)));
        };
        run_task(io, device->async_connect());
        command(1);
        ASSERT_TRUE(run_until(io, [&] { return fired == 1 && device->state()["104"] == 1; }));
        const std::size_t before = settled_heap();

        simulator.set_faults(c.faults);
        for (int i = 0; i < c.reports; ++i)
            simulator.push_report(Json{{"15", "report " + std::to_string(i)}});
        if (c.set) command(2);
        if (c.link_lost) {
            ASSERT_TRUE(run_until(
                io, [&] { return !device->connected(); }, 4 * PING_EVERY + c.faults.delay));
            EXPECT_EQ(disconnects(), 1u);
        } else {
            const std::string last = "report " + std::to_string(c.reports - 1);
            ASSERT_TRUE(run_until(
                io, [&] { return device->state()["15"] == last && fired == 1 + c.acknowledged; }));
            run_for(io, PING_EVERY + c.faults.delay);  // a keep-alive check passes
            EXPECT_TRUE(device->connected());
            EXPECT_EQ(disconnects(), 0u);
        }
        EXPECT_EQ(invalid_lines(), c.invalid);
        EXPECT_EQ(undecodable_lines(), c.undecodable);

        // Healed, the vacuum gets the next command, on a new connection if the old one is gone.
        simulator.set_faults({});
        command(3);
        ASSERT_TRUE(run_until(
            io, [&] { return fired == 2 + c.acknowledged && simulator.dps()["104"] == 3; }));
        EXPECT_EQ(simulator.connections_accepted(), c.link_lost ? 2u : 1u);
        run_for(io, 50ms);
        EXPECT_EQ(fired, 2 + c.acknowledged)
            << "a callback fired twice, or for a reply that never came";
        expect_initial_table();
        expect_growth(c.name, before, settled_heap(), NOISE);
        device.reset();
        simulator.stop();
        run_for(io, 10ms);
    }
}

// ---------------------------------------------------------------------------------------
// The real program against the real simulator, which hangs up on every sixth frame: each pass
// of four commands loses its connection, and the next pass reconnects.

TEST(ProgramAgainstDrops, KeepsRunningReconnectsAndExitsCleanly) {
    const std::string bin = DUSTEL_BIN_DIR;
    const std::string address = loopback(Block::hostile_device, 40);
    const std::string device = "abc123 (" + address + ":6668)";
    ChildProcess sim({bin + "/dustel-sim", "--ip", address, "--device_id", "abc123", "--local_code",
                      std::string(KEY), "--close_after", "6"});
    ASSERT_TRUE(
        sim.wait_for([&] { return sim.out_contains("listening on " + address + ":6668"); }, 5s))
        << sim.err();
    ChildProcess dustel({bin + "/dustel", "--device_id", "abc123", "--ip", address, "--local_code",
                         std::string(KEY), "-t", "0", "--pause", "-v"});
    ASSERT_TRUE(
        dustel.wait_for([&] { return sim.err_count("closing after 6 frames") >= 3; }, 20s, {&sim}))
        << dustel.err() << sim.err();
    // Still running, and it reconnected after each drop.
    dustel.read_some(0);
    EXPECT_FALSE(dustel.wait(0ms).has_value()) << dustel.out() << dustel.err();
    EXPECT_GE(dustel.err_count("DEBUG:dustel.tuya:Connecting to " + device), 3u);
    EXPECT_GE(dustel.err_count("DEBUG:dustel.tuya:Disconnected from " + device), 2u);

    dustel.signal(SIGTERM);
    EXPECT_EQ(dustel.wait(10s), 0) << dustel.err();
    EXPECT_TRUE(dustel.out_contains("\nExiting...\n"));
    EXPECT_FALSE(dustel.out_contains("An error occured."));

    // Sets reached the vacuum on every connection after the first: the command after a drop
    // went out on a new one.
    sim.read_some(100);
    // Lines read "dustel-sim: <peer> <- Message(0x7, ...": collect the peers that sent a set.
    std::set<std::string> connections;
    const std::string& log = sim.err();
    const std::string prefix = "dustel-sim: ";
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        const auto end = line.find(" <- Message(0x7, ");
        if (line.starts_with(prefix) && end != std::string::npos)
            connections.insert(line.substr(prefix.size(), end - prefix.size()));
    }
    EXPECT_GE(connections.size(), 3u) << log;
}

}  // namespace
}  // namespace dustel::test
