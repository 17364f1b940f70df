// The MQTT client against a real broker of its own (Debian's mosquitto), with mosquitto's own
// command-line clients as the independent other side.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/mqtt/client.hpp"
#include "support/child_process.hpp"
#include "support/log_capture.hpp"
#include "support/loop_helpers.hpp"
#include "support/loopback.hpp"
#include "support/mosquitto_broker.hpp"
#include "support/raw_listener.hpp"
#include "tuya/client/use_tuple.hpp"

namespace dustel::mqtt {

// Runs an MQTT client on the test's own asio loop against a broker process, or against a scripted
// peer in the same process, and checks what both sides saw. A test builds options, creates a
// client whose handlers write into a `Seen`, starts it, and then turns the loop until a condition
// holds or a time limit passes. Evidence comes from that `Seen`, from the client's captured log
// lines, from the broker's log and from what mosquitto's command-line tools print. Nothing happens
// in the client while the loop stands still, so waiting has to go through a helper that runs it. A
// timer on the same loop measures the longest gap between turns, which several tests compare with
// a bound at their end.
void PrintTo(const Message& m, std::ostream* out) {
    *out << "{" << m.topic << ", \"" << m.payload << "\", qos " << m.qos
         << (m.retain ? ", retained}" : "}");
}

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::BrokerUser;
using test::LogCapture;
using test::MosquittoBroker;

// The tests here pass different numbers, so no two of them share an address.
std::string client_host(std::uint8_t n) {
    return test::loopback(test::Block::mqtt_client, n);
}

// The longest the loop went without a turn while the test ran it: a library call that blocked
// (a connect, a name lookup, a read) would show here.
class LoopWatch {
  public:
    // The pending wait holds `this`, so the watch must stay where it was built; the fixture keeps
    // it as a member next to the loop.
    explicit LoopWatch(asio::io_context& io) : timer_(io) { arm(); }

    /// Forgets the time the test spent outside the loop.
    void begin() { last_ = Clock::now(); }
    Clock::duration longest() const { return longest_; }

  private:
    // Waits 2 ms, measures and waits again, so a measured gap includes those 2 ms: a handler that
    // holds the loop for 300 ms makes the next tick come about 300 ms after the last one.
    void arm() {
        timer_.expires_after(2ms);
        timer_.async_wait([this](const asio::error_code& ec) {
            // A destroyed timer completes its wait with an error. Returning here keeps the handler
            // away from the members, which are gone by then.
            if (ec) return;
            const auto now = Clock::now();
            longest_ = std::max(longest_, now - last_);
            last_ = now;
            arm();
        });
    }

    asio::steady_timer timer_;
    Clock::time_point last_ = Clock::now();
    Clock::duration longest_{};
};

// Generous for a shared machine and the sanitizers; a blocking connect or read takes seconds.
constexpr auto NEVER_BLOCKED_FOR = 250ms;

// What a client's handlers saw.
struct Seen {
    int connected = 0;
    std::vector<std::string> disconnects;
    std::vector<Message> messages;
};

// The first two reconnect values show up in the delays the tests expect: 20 ms, doubled after each
// failure, held at 160 ms, so 20, 40, 80, 160, 160. Changing them means changing those lists and
// the elapsed times computed from them.
ClientOptions options_for(const std::string& address, std::uint16_t port, std::string id) {
    ClientOptions options;
    options.broker.host = address;
    options.broker.port = port;
    options.broker.client_id = std::move(id);
    options.connect_timeout = 2000ms;
    options.reconnect = {20ms, 160ms, 60'000ms, 0.0};
    options.housekeeping = 50ms;
    return options;
}

ClientOptions options_for(const MosquittoBroker& broker, std::string id) {
    return options_for(broker.address(), broker.port(), std::move(id));
}

// mosquitto_sub, printing "retain qos topic payload" for each of the first `count` messages on
// `filter`; ready once the broker has logged its subscription.
class Subscriber {
  public:
    Subscriber(const MosquittoBroker& broker, const std::string& filter, int count)
        : id_("watcher-" + std::to_string(++made_)), process_(arguments(broker, filter, count)) {
        // The broker logs a subscription as client id, QoS and filter, for example "watcher-2 1
        // out/#". The 1 has to match the `-q 1` given in `arguments`.
        const std::string subscribed = id_ + " 1 " + filter;
        // Without this wait a message published right after construction could reach the broker
        // before the subscription does, and would then be missed or arrive marked as retained.
        if (!process_.wait_for([&] { return broker.count_in_log(subscribed) > 0; }, 10s))
            throw std::runtime_error("mosquitto_sub did not subscribe: " + process_.err());
    }

    /// Runs `io` until the subscriber has ended (bounded); the messages it printed.
    std::vector<std::string> messages(asio::io_context& io) {
        // The client under test lives on this same loop, and what it published may still be
        // waiting to be sent, so the loop has to turn while the child is watched. Both calls on
        // the child use a zero wait in order not to hold it up.
        test::run_until(
            io,
            [&] {
                // Emptying the pipe as it fills keeps the child from blocking on a full one and so
                // never ending.
                process_.read_some(0);
                return process_.wait(0ms).has_value();
            },
            10s);
        process_.wait(1s);  // what is still in the pipe
        std::vector<std::string> out;
        std::istringstream lines(process_.out());
        // One line is one message, so a payload with a line break would come out as two entries.
        // An empty payload leaves the space before it: "0 0 out/empty ".
        for (std::string line; std::getline(lines, line);) out.push_back(line);
        return out;
    }

  private:
    // Runs while the members are still being initialised, and reads just `id_`, which is set by
    // then.
    std::vector<std::string> arguments(const MosquittoBroker& broker, const std::string& filter,
                                       int count) const {
        auto argv = broker.client_command("mosquitto_sub");
        // `-C` ends the program after `count` messages and `-W` after 10 seconds, so it ends even
        // when too few arrive. Subscribing at QoS 1 lets messages of QoS 0 and 1 keep the level
        // they were published with.
        argv.insert(argv.end(), {"-i", id_, "-q", "1", "-t", filter, "-F", "%r %q %t %p", "-C",
                                 std::to_string(count), "-W", "10"});
        return argv;
    }

    // Shared by the subscribers of the whole test process, so ids do not repeat between tests
    // either.
    static inline int made_ = 0;
    // Must stay declared before `process_`, whose initialiser builds the command line from it.
    std::string id_;
    test::ChildProcess process_;
};

void publish_with_mosquitto_pub(const MosquittoBroker& broker, const std::string& topic,
                                const std::string& payload, int qos, bool retain) {
    auto argv = broker.client_command("mosquitto_pub");
    argv.insert(argv.end(), {"-t", topic, "-q", std::to_string(qos)});
    // mosquitto_pub has an option of its own for a message of zero length.
    if (payload.empty()) {
        argv.push_back("-n");
    } else {
        argv.insert(argv.end(), {"-m", payload});
    }
    if (retain) argv.push_back("-r");
    MosquittoBroker::run(argv);
}

// The delays of "Connecting to ... again in N ms" lines, in order.
std::vector<long> retry_delays(const LogCapture& capture) {
    std::vector<long> delays;
    for (const auto& line : capture.lines) {
        // The first attempt after a start is logged without a delay and is left out here. The text
        // searched for is 10 characters long, so `at + 10` is the first digit, and `stol` stops at
        // the space after the number: "again in 160 ms" gives 160.
        const auto at = line.find(" again in ");
        if (line.starts_with("DEBUG:dustel.mqtt:Connecting to ") && at != std::string::npos)
            delays.push_back(std::stol(line.substr(at + 10)));
    }
    return delays;
}

// Counts lines, not occurrences: a line that holds the text twice counts once.
std::size_t count_containing(const LogCapture& capture, std::string_view text) {
    return std::count_if(capture.lines.begin(), capture.lines.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

class MqttClientTest : public ::testing::Test {
  protected:
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
        // Time spent before this call, such as running mosquitto_pub, would otherwise count as a
        // gap in the loop.
        watch.begin();
        return test::run_until(io, done, limit);
    }

    // The handlers keep a reference to `seen`, so it has to live for as long as the loop can still
    // call them. The client is returned unstarted, which lets a test subscribe or replace a
    // handler first.
    std::shared_ptr<Client> make_client(ClientOptions options, Seen& seen) {
        auto client = Client::create(io.get_executor(), std::move(options));
        client->on_connected([&seen] { ++seen.connected; });
        client->on_disconnected(
            [&seen](const std::string& reason) { seen.disconnects.push_back(reason); });
        client->on_message([&seen](const Message& message) { seen.messages.push_back(message); });
        return client;
    }

    // Stops `client` (bounded); whether the last message was delivered.
    bool stop(Client& client, std::optional<Message> last, std::chrono::milliseconds limit = 2s) {
        std::optional<bool> delivered;
        // If the coroutine throws, asio passes a default `false` along with the exception, so a
        // failed stop reads as "not delivered" rather than as a hang.
        asio::co_spawn(io, client.stop(std::move(last), limit),
                       [&](std::exception_ptr, bool ok) { delivered = ok; });
        // Two seconds more than the stop itself is given, so that a stop which uses up its own
        // limit can still finish and report.
        EXPECT_TRUE(run_until([&] { return delivered.has_value(); }, limit + 2s));
        return delivered.value_or(false);
    }

    // Declared first and so destroyed last: the watch's timer, and the clients local to a test, go
    // before the loop they run on.
    asio::io_context io;
    LoopWatch watch{io};
    LogCapture capture;
};

TEST_F(MqttClientTest, ReceivesWhatAnotherClientPublishes) {
    MosquittoBroker broker({client_host(1)});
    Seen seen;
    auto client = make_client(options_for(broker, "receiver"), seen);
    // A message arrives at the lower of the published and the subscribed QoS, so subscribing at 1
    // lets both levels in the table through unchanged.
    client->subscribe("in/#", 1);
    client->start();
    ASSERT_TRUE(run_until([&] { return seen.connected == 1; }));

    const struct {
        const char* name;
        std::string topic;
        std::string payload;
        int qos;
        bool retain;
    } cases[] = {
        {"at QoS 0", "in/plain", "hello", 0, false},
        {"at QoS 1", "in/command", R"({"command":"mode","mode":"Edge"})", 1, false},
        {"retained", "in/kept", "online", 1, true},
        {"empty", "in/empty", "", 0, false},
        {"UTF-8 and spaces", "in/Küche", "ein  Zimmer ü", 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Waiting for the count to grow, and then looking at the last message, ties the check to
        // this case without clearing what came before.
        const std::size_t before = seen.messages.size();
        publish_with_mosquitto_pub(broker, c.topic, c.payload, c.qos, c.retain);
        ASSERT_TRUE(run_until([&] { return seen.messages.size() > before; }));
        // Delivered as it happens: a subscriber already there never sees the retain flag.
        EXPECT_EQ(seen.messages.back(), (Message{c.topic, c.payload, c.qos, false}));
    }

    // One that subscribes later gets the retained message, marked so.
    Seen later;
    auto late = make_client(options_for(broker, "late"), later);
    // The message was published at QoS 1, but this subscription asks for 0, so the expected level
    // below is the lower of the two, 0.
    late->subscribe("in/kept", 0);
    late->start();
    ASSERT_TRUE(run_until([&] { return !later.messages.empty(); }));
    EXPECT_EQ(later.messages.front(), (Message{"in/kept", "online", 0, true}));
    EXPECT_LT(watch.longest(), NEVER_BLOCKED_FOR);
}

TEST_F(MqttClientTest, AnotherClientReceivesWhatItPublishes) {
    MosquittoBroker broker({client_host(2)});
    Seen seen;
    auto client = make_client(options_for(broker, "sender"), seen);
    client->start();
    ASSERT_TRUE(run_until([&] { return seen.connected == 1; }));

    // Subscribed before anything is published, so even the message published with the retain flag
    // reaches it with that flag at 0.
    Subscriber live(broker, "out/#", 4);
    EXPECT_TRUE(client->publish("out/plain", "hello", 0, false));
    EXPECT_TRUE(client->publish("out/state", R"({"state":"docked"})", 1, false));
    EXPECT_TRUE(client->publish("out/availability", "online", 1, true));
    EXPECT_TRUE(client->publish("out/empty", "", 0, false));
    // The order is part of the check: the messages go out on one connection in the order of the
    // calls, at both QoS levels.
    EXPECT_EQ(live.messages(io), (std::vector<std::string>{
                                     "0 0 out/plain hello", R"(0 1 out/state {"state":"docked"})",
                                     "0 1 out/availability online", "0 0 out/empty "}));

    // A newcomer gets just what the broker has kept. Of the four messages one was published as
    // retained, and it now arrives with the flag set.
    Subscriber retained(broker, "out/#", 1);
    EXPECT_EQ(retained.messages(io), (std::vector<std::string>{"1 1 out/availability online"}));
    EXPECT_LT(watch.longest(), NEVER_BLOCKED_FOR);
}

TEST_F(MqttClientTest, NoMessageIsLeftUnreadAfterABurst) {
    // Many packets arrive in few segments, and the library reads one packet per call: what is
    // left after each must be read without waiting for more to arrive.
    MosquittoBroker broker({client_host(3)});
    Seen receiving, sending;
    auto receiver = make_client(options_for(broker, "burst-receiver"), receiving);
    auto sender = make_client(options_for(broker, "burst-sender"), sending);
    receiver->subscribe("burst", 0);
    receiver->start();
    sender->start();
    ASSERT_TRUE(run_until([&] { return receiving.connected == 1 && sending.connected == 1; }));
    // The subscription is confirmed once a message on it comes back.
    ASSERT_TRUE(run_until([&] {
        // Sent again on each check of the condition, because a message that reaches the broker
        // before the subscription is in place goes to nobody.
        sender->publish("burst", "ready?", 0, false);
        return !receiving.messages.empty();
    }));
    receiving.messages.clear();

    constexpr int COUNT = 2000;
    // The loop gets no turn between these calls, so the 2000 messages are handed over before the
    // client can react to anything from the broker.
    for (int i = 0; i < COUNT; ++i)
        ASSERT_TRUE(sender->publish("burst", std::to_string(i), 0, false));
    // The questions sent while waiting for the subscription may still be arriving.
    std::vector<std::string> payloads;
    // Rebuilds the list from scratch on each call. The vector lives outside the lambda so that the
    // failure message below can tell how many had arrived.
    const auto burst = [&] {
        payloads.clear();
        for (const auto& m : receiving.messages)
            if (m.payload != "ready?") payloads.push_back(m.payload);
        return payloads;
    };
    ASSERT_TRUE(run_until([&] { return burst().size() >= COUNT; }))
        << payloads.size() << " of " << COUNT;
    // The wait ends at 2000 or more, so this catches duplicates, and the loop after it catches
    // gaps and a changed order.
    ASSERT_EQ(payloads.size(), static_cast<std::size_t>(COUNT));
    for (int i = 0; i < COUNT; ++i) ASSERT_EQ(payloads[i], std::to_string(i));
}

TEST_F(MqttClientTest, TheBrokerPublishesTheWillWhenTheClientDiesWithoutDisconnecting) {
    MosquittoBroker broker({client_host(4)});
    int ready[2];
    // Close-on-exec keeps the pipe out of programs started later. A copy of the write end left
    // open elsewhere would hide the child's death from the read below.
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The client in a process of its own, killed as a power cut or an OOM kill would end it.
        ::close(ready[0]);
        // A loop made after the fork, since the fixture's own loop was created before it and asio
        // needs special handling to use one on both sides.
        asio::io_context child_io;
        ClientOptions options = options_for(broker, "doomed");
        options.will = Message{"doomed/availability", "offline", 1, true};
        auto client = Client::create(child_io.get_executor(), options);
        client->on_connected([&] {
            // One byte tells the parent that the broker has accepted the connection; until then
            // the broker holds no will to publish.
            const char byte = 1;
            if (::write(ready[1], &byte, 1) != 1) ::_exit(3);
        });
        client->start();
        // The bound makes the child end by itself if nobody kills it. It then leaves through
        // `_exit`, which runs no destructors, so the child's copies of the parent's objects, the
        // broker among them, are not torn down here.
        child_io.run_for(30s);
        ::_exit(0);
    }
    ::close(ready[1]);
    pollfd wait{ready[0], POLLIN, 0};
    char byte = 0;
    // Also ends early if the child dies: its write end closes, `poll` reports that, and `read`
    // returns 0 instead of 1. This works because the parent has closed its own copy of the write
    // end.
    const bool connected = ::poll(&wait, 1, 10'000) == 1 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    // The child is killed and reaped before `FAIL`, which returns from the test at once.
    if (!connected) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        FAIL() << "the client did not connect";
    }

    // In place before the kill, so the will reaches it as a live message with the retain flag at
    // 0; the second subscriber below gets the copy the broker kept.
    Subscriber live(broker, "doomed/availability", 1);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(live.messages(io), (std::vector<std::string>{"0 1 doomed/availability offline"}));
    Subscriber retained(broker, "doomed/availability", 1);
    EXPECT_EQ(retained.messages(io), (std::vector<std::string>{"1 1 doomed/availability offline"}));
    // The broker's wording for a connection that ended without a DISCONNECT packet, which is the
    // condition for publishing a will.
    EXPECT_EQ(broker.count_in_log("Client doomed closed its connection"), 1u);
}

TEST_F(MqttClientTest, ACleanStopDeliversTheLastMessageAndNoWill) {
    MosquittoBroker broker({client_host(5)});
    Seen seen;
    ClientOptions options = options_for(broker, "tidy");
    // A different payload from the last message given to `stop`, on the same topic, so what the
    // subscribers print tells which of the two was published.
    options.will = Message{"tidy/availability", "died", 1, true};
    auto client = make_client(options, seen);
    client->start();
    ASSERT_TRUE(run_until([&] { return seen.connected == 1; }));

    Subscriber live(broker, "tidy/availability", 1);
    // True means that the message was delivered within the limit, not just handed over.
    EXPECT_TRUE(stop(*client, Message{"tidy/availability", "offline", 1, true}));
    EXPECT_EQ(seen.disconnects, (std::vector<std::string>{"disconnected"}));
    EXPECT_FALSE(client->connected());
    EXPECT_EQ(live.messages(io), (std::vector<std::string>{"0 1 tidy/availability offline"}));

    // The broker saw a disconnect, not a lost connection, so the will was dropped.
    ASSERT_TRUE(run_until([&] { return broker.count_in_log("Client tidy disconnected") == 1; }));
    EXPECT_EQ(broker.count_in_log("Client tidy closed its connection"), 0u);
    Subscriber retained(broker, "tidy/availability", 1);
    EXPECT_EQ(retained.messages(io), (std::vector<std::string>{"1 1 tidy/availability offline"}));

    // Stopped for good.
    EXPECT_FALSE(client->publish("tidy/state", "late", 0, false));
    // Counts attempts with and without a delay. With delays of 20, 40 and 80 ms, a client that
    // still retried would have added lines within the 200 ms that follow.
    const std::size_t attempts = capture.count_prefix("DEBUG:dustel.mqtt:Connecting to");
    test::run_for(io, 200ms);
    EXPECT_EQ(capture.count_prefix("DEBUG:dustel.mqtt:Connecting to"), attempts);
    EXPECT_EQ(seen.connected, 1);
}

TEST_F(MqttClientTest, ReconnectsAndSubscribesAgainAfterTheBrokerRestarts) {
    MosquittoBroker broker({client_host(6)});
    Seen seen;
    auto client = make_client(options_for(broker, "returning"), seen);
    // What the daemon does on every connect: say it is there.
    client->on_connected([&seen, raw = client.get()] {
        ++seen.connected;
        raw->publish("returning/availability", "online", 1, true);
    });
    client->subscribe("returning/command", 1);
    client->start();
    ASSERT_TRUE(run_until([&] { return seen.connected == 1; }));
    publish_with_mosquitto_pub(broker, "returning/command", "start", 1, false);
    ASSERT_TRUE(run_until([&] { return seen.messages.size() == 1; }));

    broker.stop();
    ASSERT_TRUE(run_until([&] { return seen.disconnects.size() == 1; }));
    EXPECT_EQ(seen.disconnects[0], "The connection was lost");
    EXPECT_FALSE(client->connected());
    EXPECT_FALSE(client->publish("returning/state", "{}", 1, true));  // dropped, not queued
    // Five delays add up to 20 + 40 + 80 + 160 + 160 = 460 ms, long enough to see the doubling
    // stop at its cap.
    ASSERT_TRUE(run_until([&] { return retry_delays(capture).size() >= 5; }));

    // The broker keeps nothing across a restart here (no persistence): what arrives after it
    // came from a new subscription and a new publish.
    broker.start();
    ASSERT_TRUE(run_until([&] { return seen.connected == 2; }));
    publish_with_mosquitto_pub(broker, "returning/command", "pause", 1, false);
    ASSERT_TRUE(run_until([&] { return seen.messages.size() == 2; }));
    // The client was told to subscribe once, before its start, so this message shows that it
    // repeats the subscription by itself on a new connection.
    EXPECT_EQ(seen.messages[1], (Message{"returning/command", "pause", 1, false}));
    Subscriber availability(broker, "returning/availability", 1);
    EXPECT_EQ(availability.messages(io),
              (std::vector<std::string>{"1 1 returning/availability online"}));

    const std::string where = "mqtt://" + broker.address() + ":" + std::to_string(broker.port());
    const std::vector<long> delays = retry_delays(capture);
    ASSERT_GE(delays.size(), 5u);
    EXPECT_EQ(std::vector<long>(delays.begin(), delays.begin() + 5),
              (std::vector<long>{20, 40, 80, 160, 160}));
    EXPECT_EQ(capture.count("WARNING:dustel.mqtt:Lost the connection to " + where +
                            ": The connection was lost\n"),
              1u);
    // The broker away: one warning, then the same at DEBUG for every further attempt.
    EXPECT_EQ(
        capture.count("WARNING:dustel.mqtt:Cannot connect to " + where + ": Connection refused\n"),
        1u);
    // The first of the five delays follows the lost connection and the other four each follow a
    // failed attempt. The first failure is the warning, which leaves at least three at DEBUG.
    EXPECT_GE(
        capture.count("DEBUG:dustel.mqtt:Cannot connect to " + where + ": Connection refused\n"),
        3u);
    EXPECT_EQ(capture.count("INFO:dustel.mqtt:Connected to " + where + " as returning\n"), 2u);
    EXPECT_EQ(capture.count_prefix("ERROR:"), 0u);
    EXPECT_LT(watch.longest(), NEVER_BLOCKED_FOR);
}

TEST_F(MqttClientTest, RefusedCredentialsAreOneErrorAndRetriedWithBackoff) {
    MosquittoBroker broker({client_host(7), {{"dustel", "right-secret-1"}}});
    Seen seen;
    ClientOptions options = options_for(broker, "refused");
    options.broker.username = "dustel";
    options.broker.password = Secret("wrong-secret-2");
    auto client = make_client(options, seen);
    const auto began = Clock::now();
    const std::string where = "mqtt://" + broker.address() + ":" + std::to_string(broker.port());
    const std::string refused = "Cannot connect to " + where +
                                ": the broker refused the connection: not authorised (check the "
                                "user name and password)\n";
    client->start();
    // The broker logs its refusal before the client has read it: wait for both sides.
    ASSERT_TRUE(run_until([&] {
        return broker.count_in_log("not authorised") >= 5 &&
               capture.count("DEBUG:dustel.mqtt:" + refused) >= 4;
    }));
    const auto elapsed = Clock::now() - began;

    EXPECT_EQ(capture.count_prefix("ERROR:"), 1u);
    EXPECT_EQ(capture.count("ERROR:dustel.mqtt:" + refused), 1u);
    EXPECT_GE(capture.count("DEBUG:dustel.mqtt:" + refused), 4u);
    // Five refusals came after four waits, each twice the one before.
    const std::vector<long> delays = retry_delays(capture);
    ASSERT_GE(delays.size(), 4u);
    EXPECT_EQ(std::vector<long>(delays.begin(), delays.begin() + 4),
              (std::vector<long>{20, 40, 80, 160}));
    // The four waits before the fifth refusal add up to 20 + 40 + 80 + 160 = 300 ms. The clock was
    // read before `start`, so the time spent connecting can just add to that.
    EXPECT_GE(elapsed, 300ms);
    EXPECT_EQ(seen.connected, 0);

    // The broker lets it in from now on: the next attempt succeeds, with no further error.
    broker.set_users({{"dustel", "wrong-secret-2"}});
    ASSERT_TRUE(run_until([&] { return seen.connected == 1; }));
    EXPECT_EQ(capture.count("INFO:dustel.mqtt:Connected to " + where + " as refused\n"), 1u);
    EXPECT_EQ(capture.count_prefix("ERROR:"), 1u);
    // Both passwords contain this word, so one search covers the right one and the wrong one.
    EXPECT_EQ(count_containing(capture, "secret"), 0u);
    EXPECT_LT(watch.longest(), NEVER_BLOCKED_FOR);
}

TEST_F(MqttClientTest, GivesUpOnABrokerThatNeverAnswers) {
    // Connections complete in the kernel's backlog, and nothing ever reads them.
    test::RawListener silent(test::loopback_word(test::Block::mqtt_client, 8), 16);
    Seen seen;
    ClientOptions options = options_for(client_host(8), silent.port(), "unanswered");
    options.connect_timeout = 100ms;
    auto client = make_client(options, seen);
    const auto began = Clock::now();
    client->start();
    const std::string no_answer = "Cannot connect to mqtt://" + client_host(8) + ":" +
                                  std::to_string(silent.port()) + ": no answer within 100 ms\n";
    ASSERT_TRUE(run_until([&] { return capture.count("DEBUG:dustel.mqtt:" + no_answer) >= 2; }));
    // One warning and two DEBUG lines mean three attempts of 100 ms, with waits of 20 and 40 ms
    // between them: 360 ms at least.
    EXPECT_GE(Clock::now() - began, 3 * 100ms + 20ms + 40ms);
    EXPECT_EQ(capture.count("WARNING:dustel.mqtt:" + no_answer), 1u);
    EXPECT_EQ(seen.connected, 0);
    EXPECT_LT(watch.longest(), NEVER_BLOCKED_FOR);
}

TEST_F(MqttClientTest, AStopWhileTheBrokerIsAwayEndsAtOnce) {
    MosquittoBroker broker({client_host(9)});
    // Stopped before the client starts, so its attempts fail and it is never connected during this
    // test.
    broker.stop();
    Seen seen;
    auto client = make_client(options_for(broker, "alone"), seen);
    client->start();
    ASSERT_TRUE(run_until([&] { return retry_delays(capture).size() >= 2; }));

    const auto began = Clock::now();
    // Nothing can be delivered without a connection, so the result is false. The limit of 5 s is
    // far above the 1 s checked next, which shows that the stop does not sit it out.
    EXPECT_FALSE(stop(*client, Message{"alone/availability", "offline", 1, true}, 5s));
    EXPECT_LT(Clock::now() - began, 1s);
    const std::size_t attempts = capture.count_prefix("DEBUG:dustel.mqtt:Connecting to");
    test::run_for(io, 200ms);
    EXPECT_EQ(capture.count_prefix("DEBUG:dustel.mqtt:Connecting to"), attempts);
    // A client that was never connected has no disconnect to report, not even when it is stopped.
    EXPECT_TRUE(seen.disconnects.empty());
}

TEST_F(MqttClientTest, Tls) {
    MosquittoBroker broker({client_host(10), {}, true});
    // A CA of its own, which issued nothing the broker holds.
    const std::string stranger = (broker.directory() / "stranger.crt").string();
    // Makes a self-signed certificate and its key. `-nodes` leaves the key without a passphrase,
    // so openssl does not stop to ask for one.
    MosquittoBroker::run({MosquittoBroker::OPENSSL, "req", "-x509", "-newkey", "ec", "-pkeyopt",
                          "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                          (broker.directory() / "stranger.key").string(), "-out", stranger, "-days",
                          "2", "-subj", "/CN=stranger"});
    const std::string where = "mqtts://" + broker.address() + ":" + std::to_string(broker.port());

    {
        SCOPED_TRACE("the broker's own CA");
        Seen seen;
        ClientOptions options = options_for(broker, "secure");
        options.broker.tls = true;
        options.broker.ca_file = broker.ca_file();
        auto client = make_client(options, seen);
        client->subscribe("secure/echo", 1);
        client->start();
        ASSERT_TRUE(run_until([&] { return seen.connected == 1; }));
        // The client subscribes to the topic it publishes on. It repeats the message until one
        // comes back, since the first may overtake the subscription.
        ASSERT_TRUE(run_until([&] {
            client->publish("secure/echo", "over TLS", 1, false);
            return !seen.messages.empty();
        }));
        EXPECT_EQ(seen.messages.front(), (Message{"secure/echo", "over TLS", 1, false}));
        // The handlers refer to this block's `seen`, and the loop runs again in the next block, so
        // the client has to be finished before this one ends.
        stop(*client, std::nullopt);
        EXPECT_EQ(capture.count("INFO:dustel.mqtt:Connected to " + where + " as secure\n"), 1u);
    }
    {
        SCOPED_TRACE("a CA that issued nothing there");
        Seen seen;
        ClientOptions options = options_for(broker, "suspicious");
        options.broker.tls = true;
        options.broker.ca_file = stranger;
        auto client = make_client(options, seen);
        client->start();
        // Three delays follow three failed attempts: one logged as an error and two at DEBUG.
        ASSERT_TRUE(run_until([&] { return retry_delays(capture).size() >= 3; }));
        EXPECT_EQ(seen.connected, 0);
        // The capture covers the whole test, so this also shows that the connection with the right
        // CA logged no error.
        EXPECT_EQ(capture.count_prefix("ERROR:"), 1u) << testing::PrintToString(capture.lines);
        const std::string failed = "Cannot connect to " + where + ": A TLS error occurred";
        EXPECT_EQ(capture.count_prefix("ERROR:dustel.mqtt:" + failed), 1u);
        EXPECT_GE(capture.count_prefix("DEBUG:dustel.mqtt:" + failed), 2u);
        const auto error =
            std::find_if(capture.lines.begin(), capture.lines.end(),
                         [](const std::string& l) { return l.starts_with("ERROR:"); });
        ASSERT_NE(error, capture.lines.end());
        // The reason comes from the TLS library's own text. Without this check another TLS failure
        // would pass for a rejected certificate.
        EXPECT_NE(error->find("certificate verify failed"), std::string::npos) << *error;
    }
    EXPECT_LT(watch.longest(), NEVER_BLOCKED_FOR);
}

// The descriptors of this process that are TCP connections to `port`.
std::vector<int> connections_to(std::uint16_t port) {
    std::vector<int> found;
    // The listing includes files, pipes and the descriptor of the listing itself. `getpeername`
    // fails for those and for sockets that are not connected, so they drop out.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0 &&
            peer.sin_family == AF_INET && ntohs(peer.sin_port) == port)
            found.push_back(fd);
    }
    return found;
}

// Each message is small and awaited: Nagle's algorithm would hold the second of two in a row
// until the broker acknowledged the first, which it does for a message at QoS 0 only with its
// delayed ACK, about 40 ms later.
TEST_F(MqttClientTest, ItsMessagesLeaveAtOnce) {
    MosquittoBroker broker({client_host(14)});
    Seen seen;
    auto client = make_client(options_for(broker, "prompt"), seen);
    client->start();
    ASSERT_TRUE(run_until([&] { return seen.connected == 1; }));
    // Looked up after the connection is up, since the socket does not exist before. The list must
    // not be empty, or the loop below would check nothing and pass.
    const std::vector<int> sockets = connections_to(broker.port());
    ASSERT_FALSE(sockets.empty());
    for (const int fd : sockets) {
        int nodelay = 0;
        socklen_t size = sizeof nodelay;
        ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &size), 0);
        EXPECT_EQ(nodelay, 1) << "descriptor " << fd;
    }
}

// The broker is told the largest packet the client takes (MQTT 5) and holds back a larger
// message instead of sending it: nothing of it reaches the client's memory.
TEST_F(MqttClientTest, TheBrokerHoldsBackWhatIsLargerThanThePacketBound) {
    MosquittoBroker broker({client_host(12)});
    Seen seen;
    ClientOptions options = options_for(broker, "bounded");
    options.max_packet_size = 1024;
    auto client = make_client(options, seen);
    client->subscribe("in/#", 1);
    client->start();
    ASSERT_TRUE(run_until([&] { return seen.connected == 1; }));

    // A packet carries the topic and a few bytes more than its payload.
    const struct {
        const char* name;
        std::string topic;
        // Bytes of payload. With the topic "in/under", 1000 bytes make a packet of 1016 when it
        // has no properties: 3 of fixed header, 2 + 8 of topic, 2 of packet id and 1 of property
        // length. A payload of 1024 is over the bound before anything is added.
        std::size_t size;
        bool arrives;
    } cases[] = {
        {"well under", "in/small", 100, true},
        {"just under", "in/under", 1000, true},
        {"just over", "in/over", 1024, false},
        {"far over", "in/far", 100'000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Also removes the "in/after" of the previous case, which would end the wait below at
        // once.
        seen.messages.clear();
        publish_with_mosquitto_pub(broker, c.topic, std::string(c.size, 'x'), 1, false);
        // What comes after it on the same connection says that it would have come by then.
        publish_with_mosquitto_pub(broker, "in/after", "after", 1, false);
        ASSERT_TRUE(run_until(
            [&] { return !seen.messages.empty() && seen.messages.back().topic == "in/after"; }));
        if (c.arrives) {
            ASSERT_EQ(seen.messages.size(), 2u);
            EXPECT_EQ(seen.messages.front().payload.size(), c.size);
        } else {
            // Just the marker is there. It came later on the same connection, so the large message
            // was left out and not merely slow.
            EXPECT_EQ(seen.messages.size(), 1u);
        }
    }
    // A message that is too large must not cost the connection: still connected, and with the
    // first connection.
    EXPECT_TRUE(client->connected());
    EXPECT_EQ(seen.connected, 1);
}

// A broker of MQTT 3.1.1 alone, scripted: a CONNECT of another protocol level is refused with
// return code 1 (unacceptable protocol version) and closed; one of level 4 is accepted and sent
// `messages` at QoS 0. It notes the level of each CONNECT.
class Mqtt311Broker {
  public:
    Mqtt311Broker(asio::io_context& io, const std::string& address,
                  std::vector<std::pair<std::string, std::string>> messages)
        : acceptor_(io, {asio::ip::make_address(address), 0}), messages_(std::move(messages)) {
        asio::co_spawn(io, serve(), asio::detached);
    }

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    // In order of arrival, refused ones included, so a fallback from MQTT 5 reads {5, 4}.
    std::vector<int> levels;

  private:
    static std::string packet(std::uint8_t first, const std::string& body) {
        std::string out(1, static_cast<char>(first));
        // The length goes out seven bits at a time, lowest first, with the top bit set while more
        // follow. The message on "in/big" has a body of 2 + 6 + 5000 = 5008 bytes: 5008 % 128 = 16
        // gives 0x90, then 39 gives 0x27. An empty body still writes one zero byte.
        for (std::size_t size = body.size();;) {
            const std::uint8_t byte = size % 128;
            size /= 128;
            out += static_cast<char>(byte | (size ? 0x80 : 0));
            if (!size) break;
        }
        return out + body;
    }

    asio::awaitable<void> serve() {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(tuya::use_tuple);
            // Destroying the broker cancels the pending accept, and leaving here touches none of
            // its members.
            if (ec) co_return;
            // A CONNECT of a short client id: two bytes of header, then its body, whose
            // seventh byte is the protocol level.
            std::string in(2, '\0');
            auto [read_error, n] =
                co_await asio::async_read(socket, asio::buffer(in), tuya::use_tuple);
            // Going on to the next round destroys the socket, which closes the connection.
            if (read_error) continue;
            // Takes the length from a single byte, which holds for bodies under 128 bytes; a
            // longer CONNECT would need the continuation bytes decoded.
            in.resize(2 + static_cast<std::uint8_t>(in[1]));
            auto [body_error, m] = co_await asio::async_read(
                socket, asio::buffer(in.data() + 2, in.size() - 2), tuya::use_tuple);
            // The size is checked before byte 8 is read. That byte follows two of header, two of
            // name length and the four letters "MQTT".
            if (body_error || in.size() < 9) continue;
            levels.push_back(static_cast<std::uint8_t>(in[8]));
            std::string out;
            if (levels.back() != 4) {
                // The explicit length is needed because the text starts with a zero byte, where a
                // plain C string would end.
                out = packet(0x20, std::string("\0\1", 2));
            } else {
                out = packet(0x20, std::string("\0\0", 2));
                for (const auto& [topic, payload] : messages_) {
                    // The topic is preceded by its length in two bytes, high byte first: "in/big"
                    // gives 0 and 6.
                    const std::string name = std::string(1, static_cast<char>(topic.size() >> 8)) +
                                             static_cast<char>(topic.size() & 0xff) + topic;
                    // 0x30 is a PUBLISH at QoS 0 without the retain flag, so no packet id stands
                    // between topic and payload.
                    out += packet(0x30, name + payload);
                }
            }
            // The acceptance and the messages leave in one write, without waiting for a
            // subscription.
            co_await asio::async_write(socket, asio::buffer(out), tuya::use_tuple);
            if (levels.back() != 4) {
                socket.close();
            } else {
                // Kept so that the connection stays open; a socket left in the loop's local
                // variable would close at the end of this round.
                accepted_.push_back(std::move(socket));
            }
        }
    }

    asio::ip::tcp::acceptor acceptor_;
    std::vector<std::pair<std::string, std::string>> messages_;
    std::vector<asio::ip::tcp::socket> accepted_;
};

// A broker that refuses MQTT 5 is spoken to in 3.1.1, said once; it cannot be told the bound,
// so a larger message that it sends goes no further than the library.
TEST_F(MqttClientTest, FallsBackToMqtt311AndDropsWhatIsTooLargeItself) {
    Mqtt311Broker broker(io, client_host(13),
                         {{"in/big", std::string(5000, 'x')}, {"in/small", "after it"}});
    Seen seen;
    ClientOptions options = options_for(client_host(13), broker.port(), "old-broker");
    options.max_packet_size = 1024;
    auto client = make_client(options, seen);
    client->start();
    ASSERT_TRUE(run_until([&] { return seen.connected == 1 && !seen.messages.empty(); }))
        << testing::PrintToString(capture.lines);
    // Exactly one refused attempt and one accepted: the client neither repeats version 5 nor
    // reconnects after the large message.
    EXPECT_EQ(broker.levels, (std::vector<int>{5, 4}));
    const std::string where = "mqtt://" + client_host(13) + ":" + std::to_string(broker.port());
    EXPECT_EQ(capture.count("WARNING:dustel.mqtt:" + where +
                            " does not speak MQTT 5: connecting with MQTT 3.1.1, which cannot "
                            "bound the size of what it sends\n"),
              1u);
    EXPECT_EQ(capture.count_prefix("ERROR:"), 0u) << testing::PrintToString(capture.lines);
    EXPECT_EQ(seen.messages, (std::vector<Message>{{"in/small", "after it", 0, false}}));
    // The size named is that of the payload alone, 5000 bytes, without topic and header.
    EXPECT_EQ(capture.count("WARNING:dustel.mqtt:Ignored a message of 5000 bytes on in/big: more "
                            "than the 1024 bytes a packet may have\n"),
              1u);
    EXPECT_LT(watch.longest(), NEVER_BLOCKED_FOR);
}

TEST_F(MqttClientTest, RefusesOptionsTheLibraryWouldRefuse) {
    const struct {
        const char* name;
        // Spoils one setting in options that are otherwise fine, so the exception can be put down
        // to that setting.
        std::function<void(ClientOptions&)> change;
    } cases[] = {
        {"a keep-alive under 5 s", [](ClientOptions& o) { o.keep_alive = 4s; }},
        {"a keep-alive over 65535 s", [](ClientOptions& o) { o.keep_alive = 65536s; }},
        {"no host", [](ClientOptions& o) { o.broker.host.clear(); }},
        {"a client id that is not UTF-8", [](ClientOptions& o) { o.broker.client_id = "a\xff"; }},
        {"a will on a wildcard",
         [](ClientOptions& o) {
             o.will = Message{"a/+", "x", 1, true};
         }},
        {"a will at QoS 3",
         [](ClientOptions& o) {
             o.will = Message{"a", "x", 3, true};
         }},
        {"no connect timeout", [](ClientOptions& o) { o.connect_timeout = 0ms; }},
        {"a packet bound under 64 bytes", [](ClientOptions& o) { o.max_packet_size = 63; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // No broker is needed at this address: the bad options are refused on creation, and no
        // client in this test is started.
        ClientOptions options = options_for(client_host(11), 1883, "refused");
        c.change(options);
        EXPECT_THROW(Client::create(io.get_executor(), options), std::invalid_argument);
    }
    Seen seen;
    auto client = make_client(options_for(client_host(11), 1883, "filters"), seen);
    // "#" may stand only as the last level of a filter, and QoS ends at 2. The "+" further down
    // may stand for a level in the middle.
    EXPECT_THROW(client->subscribe("a/#/b", 1), std::invalid_argument);
    EXPECT_THROW(client->subscribe("a/b", 3), std::invalid_argument);
    EXPECT_NO_THROW(client->subscribe("a/+/b", 1));
}

}  // namespace
}  // namespace dustel::mqtt
