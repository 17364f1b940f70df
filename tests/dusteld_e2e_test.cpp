// dusteld as people run it: the program started as a child process beside a real broker and the
// simulated vacuum, watched from outside with mosquitto_sub, dustelctl and an HTTP client; where
// its intervals matter, its run in the test's own loop with shorter ones. Each test on its own
// address of the daemon's block; the brokers on free ports.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "daemon/program.hpp"
#include "support/child_process.hpp"
#include "support/daemon_run.hpp"
#include "support/dustelctl_run.hpp"
#include "support/file_text.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/loop_helpers.hpp"
#include "support/loopback.hpp"
#include "support/mosquitto_broker.hpp"
#include "support/program_paths.hpp"
#include "support/raw_listener.hpp"
#include "support/sim_program.hpp"
#include "support/temporary_directory.hpp"
#include "support/test_vectors.hpp"

namespace dustel::test {
namespace {

using namespace std::chrono_literals;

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
    /// Waits (bounded) until `done`, reading what comes meanwhile.
    bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        return process_.wait_for(done, limit);
    }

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

// The run itself in the test's loop, its intervals shortened: the link goes offline with the
// simulator and online again within the injected backoff, the daemon staying available
// throughout, and a signal ends the run cleanly.
TEST_F(DusteldTest, LinkGoesOfflineWithTheSimulatorAndOnlineWhenItIsBack) {
    const std::string address = loopback(Block::dusteld, 2);
    auto sim = std::make_unique<SimProgram>(address);
    MosquittoBroker broker({address});
    TopicWatcher watcher(broker);

    daemon::DaemonSettings settings{{std::string(DEVICE_ID), address, std::string(KEY)}};
    settings.control_socket = socket();
    const std::string broker_url =
        "mqtt://" + broker.address() + ":" + std::to_string(broker.port());
    settings.mqtt = mqtt::parse_settings(
        [&](std::string_view key) -> std::optional<std::string> {
            if (key == "mqtt") return broker_url;
            return std::nullopt;
        },
        DEVICE_ID);
    daemon::DaemonTiming timing;
    timing.connect_timeout = 1s;
    timing.service.reply_timeout = 1s;
    timing.keeper.backoff = {.initial = 20ms, .cap = 80ms, .healthy = 60s, .jitter = 0};
    timing.keeper.reply_timeout = 1s;

    LogCapture capture(tuya::log::Level::info);
    asio::io_context io;
    std::optional<int> status;
    start_daemon(io, settings, timing, status);
    const auto seen = [&](std::string_view topic, std::string_view payload, std::size_t times) {
        return run_until(
            io,
            [&] {
                return watcher.count(TOPIC + "/" + std::string(topic) + " " + std::string(payload) +
                                     "\n") >= times;
            },
            10s);
    };
    ASSERT_TRUE(seen("link", "online", 1)) << watcher.out();

    sim.reset();
    ASSERT_TRUE(seen("link", "offline", 1)) << watcher.out();
    // The daemon itself stays available while its vacuum is away.
    EXPECT_EQ(watcher.count(TOPIC + "/availability offline\n"), 0u);

    sim = std::make_unique<SimProgram>(address);
    EXPECT_TRUE(seen("link", "online", 2)) << watcher.out();
    EXPECT_FALSE(status.has_value()) << "the run ended";

    ::raise(SIGTERM);
    EXPECT_TRUE(run_until(
        io, [&] { return status.has_value(); }, 10s));
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(seen("availability", "offline", 1)) << watcher.out();

    // The journal tells of the link, up and down with the reason, as the daemon's own events.
    const std::string vacuum = std::string(DEVICE_ID) + " (" + address + ":6668)";
    EXPECT_EQ(capture.count("INFO:dustel.daemon:Connected to " + vacuum + "\n"), 2u)
        << testing::PrintToString(capture.lines);
    EXPECT_EQ(capture.count_prefix("INFO:dustel.daemon:Lost the link to " + vacuum + ": "), 1u)
        << testing::PrintToString(capture.lines);
    EXPECT_EQ(capture.count_prefix("INFO:dustel.tuya:"), 0u)
        << testing::PrintToString(capture.lines);
    EXPECT_EQ(capture.count("INFO:dustel.daemon:Stopping on signal 15\n"), 1u);
}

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
    // Each command, from whichever front end, is a line of the journal with its outcome.
    EXPECT_TRUE(dusteld->wait_for(
        [&] {
            return dusteld->err_contains(
                       "INFO:dustel.control:Set {\"101\":true} through the "
                       "control socket: acknowledged\n") &&
                   dusteld->err_contains("INFO:dustel.mqtt:'locate' on " + TOPIC +
                                         "/command: acknowledged\n");
        },
        10s))
        << dusteld->err();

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
    // Its own goodbye, not the broker's will: the client disconnected. The broker may pass the
    // offline on before it logs the disconnect.
    const std::string goodbye = "Client dustel-" + std::string(DEVICE_ID) + " disconnected.";
    EXPECT_TRUE(watcher.wait_until([&] { return broker.count_in_log(goodbye) == 1; }, 5s))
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

TEST_F(DusteldTest, BadDaemonSettingsAreAUsageErrorNamingTheKey) {
    const std::string address = loopback(Block::dusteld, 6);
    const struct {
        std::string lines;
        std::string key;
    } cases[] = {
        {"mqtt = ftp://" + address + "\n", "mqtt"},
        {"mqtt = mqtt://" + address + "\nmqtt_topic = dustel/#\n", "mqtt_topic"},
        {"mqtt = mqtt://" + address + "\nmqtt_password = sekret-word\n", "mqtt_password"},
        {"http = " + address + "\nhttp_password = sekret-word\n", "http"},
        {"http = 0.0.0.0:8080\n", "http_password"},
        {"http = 0.0.0.0:8080\nhttp_password =\n", "http_password"},
        // Loopback too: any user of the machine could command the vacuum through the page.
        {"http = " + address + ":8080\n", "http_password"},
        {"http = [::1]:8080\nhttp_password =\n", "http_password"},
        {"http = " + address + ":8080\nhttp_password = sekret-word\nhttp_hosts = vacuum.home, -x\n",
         "http_hosts"},
        // The C library would take an unknown zone for UTC, and every schedule would run hours
        // off.
        {"timezone = Europe/Atlantis\n", "timezone"},
        {"timezone = \n", "timezone"},
        {"state_directory = var/lib/dusteld\n", "state_directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        const Ran ran = run_to_end({DUSTELD, "-c", config(address, nullptr, c.lines)});
        EXPECT_EQ(ran.status, 2);
        EXPECT_TRUE(ran.err.starts_with("dusteld: error: " + c.key + ":")) << ran.err;
        EXPECT_EQ(ran.err.find("sekret-word"), std::string::npos) << ran.err;
    }
}

// Given on the command line, the key is blanked in what the process shows of its arguments,
// under every spelling of its option that dusteld takes.
TEST_F(DusteldTest, TheKeyOnTheCommandLineIsBlankedOnceRead) {
    const std::string address = loopback(Block::dusteld, 7);
    SimProgram sim(address);
    const std::string key(KEY);
    const std::vector<std::string> spellings[] = {
        {"--local_code", key}, {"--local_code=" + key}, {"--loc", key},
        {"--local", key},      {"--local_c=" + key},    {"--l", key},
    };
    std::size_t connects = 0;
    for (const auto& spelling : spellings) {
        SCOPED_TRACE(spelling.front());
        std::vector<std::string> args{DUSTELD, "--device_id", std::string(DEVICE_ID), "--ip",
                                      address};
        args.insert(args.end(), spelling.begin(), spelling.end());
        ChildProcess dusteld(args);
        ++connects;
        ASSERT_TRUE(sim.process.wait_for(
            [&] { return sim.process.err_count(" connected\n") >= connects; }, 10s, {&dusteld}))
            << sim.process.err() << dusteld.err();
        const std::string arguments =
            file_text("/proc/" + std::to_string(dusteld.pid()) + "/cmdline");
        EXPECT_NE(arguments.find(address), std::string::npos);
        EXPECT_EQ(arguments.find(KEY), std::string::npos);
        // Blanked, not removed: the option's name stays, and the value's length.
        EXPECT_NE(arguments.find(spelling.front().substr(0, spelling.front().find('='))),
                  std::string::npos);
        std::size_t length = 0;
        for (const auto& arg : args) length += arg.size() + 1;
        EXPECT_EQ(arguments.size(), length);
        dusteld.signal(SIGTERM);
        EXPECT_EQ(dusteld.wait(10s), 0) << dusteld.err();
        EXPECT_FALSE(dusteld.err_contains(KEY));
    }
}

// The daemon idle, its refresh shortened to milliseconds: the vacuum is asked for its state
// again and again and answers it unchanged, and the journal gets no INFO line, the broker no
// state and the page no event. A change is published once; each command from a front end is
// one INFO line with its outcome.
TEST_F(DusteldTest, AnIdleDaemonWritesAndPublishesNothing) {
    const std::string address = loopback(Block::dusteld, 10);
    constexpr std::uint16_t PORT = 18080;
    SimProgram sim(address);
    MosquittoBroker broker({address});
    TopicWatcher watcher(broker);

    daemon::DaemonSettings settings{{std::string(DEVICE_ID), address, std::string(KEY)}};
    settings.control_socket = socket();
    const std::string broker_url =
        "mqtt://" + broker.address() + ":" + std::to_string(broker.port());
    settings.mqtt = mqtt::parse_settings(
        [&](std::string_view key) -> std::optional<std::string> {
            if (key == "mqtt") return broker_url;
            return std::nullopt;
        },
        DEVICE_ID);
    settings.web = web::WebSettings{asio::ip::make_address(address), PORT, "sekret-word", {}};
    daemon::DaemonTiming timing;
    timing.keeper.refresh_interval = 20ms;
    timing.keeper.reply_timeout = 2s;

    LogCapture capture;
    asio::io_context io;
    std::optional<int> status;
    start_daemon(io, settings, timing, status);
    const auto until = [&](const std::function<bool()>& done) { return run_until(io, done, 10s); };
    // A request to the page, answered while the daemon's loop runs.
    const auto ask = [&](std::string_view method, std::string_view path, std::string_view body,
                         const std::string& cookie) {
        const std::string host = address + ":" + std::to_string(PORT);
        std::vector<std::string> headers{"Host: " + host, "Origin: http://" + host,
                                         "Content-Type: application/json"};
        if (!cookie.empty()) headers.push_back("Cookie: " + cookie);
        HttpClient client(address, PORT);
        client.send(http_request(method, path, headers, body));
        HttpAnswer answer;
        EXPECT_TRUE(until([&] {
            client.poll();
            if (auto got = client.response()) answer = *got;
            return answer.status != 0;
        }));
        return answer;
    };
    const auto queries = [&] {
        sim.process.read_some(0);
        return sim.process.err_count("<- Message(0xa,");
    };
    const auto info_lines = [&] { return capture.count_prefix("INFO:"); };
    const std::string state_line = TOPIC + "/state {";
    const auto states = [&] { return watcher.count(state_line); };

    ASSERT_TRUE(until([&] { return watcher.count(TOPIC + "/link online\n") == 1; }))
        << watcher.out();
    // The state as the bridge connected (nothing heard yet, perhaps), then as heard.
    ASSERT_TRUE(until([&] { return watcher.count("\"state\":\"docked\"") == 1; })) << watcher.out();
    const std::size_t first = states();
    const HttpAnswer login = ask("POST", "/api/login", R"({"password":"sekret-word"})", "");
    ASSERT_EQ(login.status, 200) << login.body;
    const std::string set_cookie = login.header("Set-Cookie").value_or("");
    const std::string cookie = set_cookie.substr(0, set_cookie.find(';'));
    HttpClient stream(address, PORT);
    stream.send(
        http_request("GET", "/api/events",
                     {"Host: " + address + ":" + std::to_string(PORT), "Cookie: " + cookie}));
    const auto reports = [&] {
        stream.poll();
        std::size_t n = 0;
        for (const auto& event : stream.events()) n += event.name == "report";
        return n;
    };
    ASSERT_TRUE(until([&] {
        stream.poll();
        return !stream.events().empty();
    }));

    {
        SCOPED_TRACE("idle");
        const std::size_t info = info_lines();
        const std::size_t asked = queries();
        const std::size_t shown = capture.count_prefix("DEBUG:dustel.tuya:Received updated state ");
        ASSERT_TRUE(until([&] { return queries() >= asked + 20; }));
        // Each refresh was answered, and its report went to DEBUG.
        ASSERT_TRUE(until([&] {
            return capture.count_prefix("DEBUG:dustel.tuya:Received updated state ") >= shown + 19;
        }));
        EXPECT_EQ(info_lines(), info) << testing::PrintToString(capture.lines);
        EXPECT_EQ(states(), first) << watcher.out();
        EXPECT_EQ(reports(), 0u) << stream.received();
    }
    {
        SCOPED_TRACE("a command from Home Assistant");
        MosquittoBroker::run([&] {
            auto argv = broker.client_command("mosquitto_pub");
            argv.insert(argv.end(), {"-t", TOPIC + "/fan_speed/set", "-q", "1", "-m", "Max"});
            return argv;
        }());
        ASSERT_TRUE(until([&] { return states() == first + 1; })) << watcher.out();
        const std::size_t asked = queries();
        ASSERT_TRUE(until([&] { return queries() >= asked + 10; }));
        ASSERT_TRUE(until([&] { return reports() == 1; })) << stream.received();
        EXPECT_NE(watcher.out().find("\"fan_speed\":\"Max\""), std::string::npos);
        EXPECT_EQ(states(), first + 1) << watcher.out();
        EXPECT_EQ(
            capture.count("INFO:dustel.mqtt:'Max' on " + TOPIC + "/fan_speed/set: acknowledged\n"),
            1u)
            << testing::PrintToString(capture.lines);
    }
    {
        SCOPED_TRACE("a command from the page");
        const HttpAnswer answer =
            ask("POST", "/api/command", R"({"command":"speed","speed":"Standard"})", cookie);
        EXPECT_EQ(answer.status, 200) << answer.body;
        ASSERT_TRUE(until([&] { return states() == first + 2; })) << watcher.out();
        const std::size_t asked = queries();
        ASSERT_TRUE(until([&] { return queries() >= asked + 10; }));
        EXPECT_EQ(states(), first + 2) << watcher.out();
        EXPECT_EQ(reports(), 2u) << stream.received();
        const auto logged = [](const std::string& line) {
            return line.starts_with(
                       R"(INFO:dustel.web:{"command":"speed","speed":"Standard"} from 127.)") &&
                   line.ends_with(": acknowledged\n");
        };
        EXPECT_EQ(std::count_if(capture.lines.begin(), capture.lines.end(), logged), 1)
            << testing::PrintToString(capture.lines);
    }
    // Nothing in the journal but the start, the link, the page and the two commands.
    for (const auto& line : capture.lines) {
        if (!line.starts_with("INFO:")) continue;
        EXPECT_TRUE(line.starts_with("INFO:dustel.daemon:") ||
                    line.starts_with("INFO:dustel.mqtt:") || line.starts_with("INFO:dustel.web:"))
            << line;
    }

    ::raise(SIGTERM);
    EXPECT_TRUE(until([&] { return status.has_value(); }));
    EXPECT_EQ(status, 0);
}

// One request to the daemon's page from outside, as a browser on that address sends it; the
// answer within a bounded wait.
HttpAnswer ask_page(const std::string& address, std::uint16_t port, std::string_view method,
                    std::string_view path, std::string_view body = {},
                    const std::string& cookie = {}) {
    const std::string origin = "http://" + address + ":" + std::to_string(port);
    std::vector<std::string> headers{"Host: " + address + ":" + std::to_string(port)};
    if (method == "POST")
        headers.insert(headers.end(), {"Origin: " + origin, "Content-Type: application/json"});
    if (!cookie.empty()) headers.push_back("Cookie: " + cookie);
    HttpClient client(address, port);
    client.send(http_request(method, path, headers, body));
    for (int i = 0; i < 1000; ++i) {
        client.poll();
        if (auto answer = client.response()) return *answer;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "no answer to " << method << " " << path << ": " << client.received();
    return {};
}

// The page's API on the daemon as people run it: the login, the state, each command of the table
// reaching the vacuum as its set, a command outside the table sent nowhere, and the link's loss
// shown in the state and in what a command answers.
TEST_F(DusteldTest, WebPageServesTheVacuumBehindItsLogin) {
    const std::string address = loopback(Block::dusteld, 8);
    constexpr std::uint16_t PORT = 18080;
    auto sim = std::make_unique<SimProgram>(address);
    const std::string path = config(
        address, nullptr,
        "http = " + address + ":" + std::to_string(PORT) + "\nhttp_password = sekret-word\n");
    auto dusteld = start_dusteld(path);
    ASSERT_TRUE(
        dusteld->wait_for([&] { return dusteld->err_contains("web page at http://"); }, 10s))
        << dusteld->err();
    ASSERT_TRUE(sim->process.wait_for([&] { return sim->process.err_contains(" connected\n"); }))
        << sim->process.err();

    EXPECT_EQ(ask_page(address, PORT, "GET", "/api/state").status, 401);
    const HttpAnswer login =
        ask_page(address, PORT, "POST", "/api/login", R"({"password":"sekret-word"})");
    ASSERT_EQ(login.status, 200) << login.body;
    const std::string set_cookie = login.header("Set-Cookie").value_or("");
    const std::string cookie = set_cookie.substr(0, set_cookie.find(';'));
    ASSERT_TRUE(cookie.starts_with("dusteld_session=")) << set_cookie;

    ASSERT_TRUE(dusteld->wait_for(
        [&] {
            return ask_page(address, PORT, "GET", "/api/state", {}, cookie)
                       .body.find("\"connected\":true") != std::string::npos;
        },
        10s));
    const tuya::Json state =
        tuya::Json::parse(ask_page(address, PORT, "GET", "/api/state", {}, cookie).body);
    EXPECT_EQ(state["id"], DEVICE_ID);
    EXPECT_EQ(state["state"]["work_status"], "Charging");
    EXPECT_EQ(state["dps"]["104"], 100);
    EXPECT_TRUE(state["last_heard"].is_string());

    const struct {
        std::string body;
        std::string received;
    } commands[] = {
        {R"({"command":"clean"})", "{'5': 'auto'}"},
        {R"({"command":"play"})", "{'2': True}"},
        {R"({"command":"pause"})", "{'2': False}"},
        {R"({"command":"home"})", "{'101': True}"},
        {R"({"command":"find"})", "{'103': True}"},
        {R"({"command":"mode","mode":"Spot"})", "{'5': 'Spot'}"},
        {R"({"command":"speed","speed":"Max"})", "{'102': 'Max'}"},
        {R"({"command":"move","direction":"left"})", "{'3': 'left'}"},
    };
    std::vector<std::string> expected;
    for (const auto& c : commands) {
        SCOPED_TRACE(c.body);
        const HttpAnswer answer = ask_page(address, PORT, "POST", "/api/command", c.body, cookie);
        EXPECT_EQ(answer.status, 200) << answer.body;
        EXPECT_EQ(answer.body, R"({"outcome":"acknowledged"})");
        expected.push_back(c.received);
        EXPECT_TRUE(sim->process.wait_for([&] { return sim->sets() == expected; }, 5s))
            << sim->process.err();
    }

    for (const std::string body :
         {R"({"command":"mode","mode":"Everywhere"})", R"({"command":"self_destruct"})"}) {
        SCOPED_TRACE(body);
        const HttpAnswer answer = ask_page(address, PORT, "POST", "/api/command", body, cookie);
        EXPECT_EQ(answer.status, 400) << answer.body;
        EXPECT_NE(answer.body.find(R"("outcome":"invalid")"), std::string::npos) << answer.body;
    }

    sim.reset();
    EXPECT_TRUE(dusteld->wait_for(
        [&] {
            return ask_page(address, PORT, "GET", "/api/state", {}, cookie)
                       .body.find("\"connected\":false") != std::string::npos;
        },
        10s));
    const HttpAnswer home =
        ask_page(address, PORT, "POST", "/api/command", R"({"command":"home"})", cookie);
    EXPECT_EQ(home.status, 503) << home.body;
    EXPECT_NE(home.body.find(R"("outcome":"not_connected")"), std::string::npos) << home.body;

    dusteld->signal(SIGTERM);
    EXPECT_EQ(dusteld->wait(10s), 0) << dusteld->err();
    EXPECT_FALSE(dusteld->err_contains("sekret-word"));
    EXPECT_FALSE(dusteld->err_contains(KEY));
}

// The vacuum's address takes no handshake (its listen queue is full, so further SYNs are
// dropped): the attempt lasts the whole connect timeout, 10 s. Meanwhile the page answers at
// once, and SIGTERM ends the daemon at once.
TEST_F(DusteldTest, AnUnansweredConnectHoldsNeitherThePageNorTheStop) {
    const std::string address = loopback(Block::dusteld, 11);
    constexpr std::uint16_t PORT = 18081;
    const RawListener vacuum(loopback_word(Block::dusteld, 11), 0);
    std::vector<int> fillers;
    for (int i = 0; i < 3; ++i) {
        const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(filler, reinterpret_cast<const sockaddr*>(&vacuum.address()),
                  sizeof(sockaddr_in));
        fillers.push_back(filler);
    }
    const std::string path =
        config(address, nullptr,
               "port = " + std::to_string(vacuum.port()) + "\nhttp = " + address + ":" +
                   std::to_string(PORT) + "\nhttp_password = sekret-word\n");
    auto dusteld = start_dusteld(path);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(dusteld->wait_for([&] { return dusteld->err_contains("web page at http://"); }, 5s))
        << dusteld->err();
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_EQ(ask_page(address, PORT, "GET", "/api/state").status, 401);
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 100ms);
    }
    // All of it within the first attempt.
    ASSERT_LT(std::chrono::steady_clock::now() - started, 5s);
    const auto stopped = std::chrono::steady_clock::now();
    dusteld->signal(SIGTERM);
    EXPECT_EQ(dusteld->wait(10s), 0) << dusteld->err();
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 1s);
    for (const int fd : fillers) ::close(fd);
}

// A page that cannot listen is a failure at the start, said plainly, not a daemon without it.
TEST_F(DusteldTest, WebAddressInUseEndsTheStartWithOneLine) {
    const std::string address = loopback(Block::dusteld, 9);
    SimProgram sim(address);
    RawListener taken(loopback_word(Block::dusteld, 9), 1);
    const std::string where = address + ":" + std::to_string(taken.port());
    const Ran ran = run_to_end(
        {DUSTELD, "-c",
         config(address, nullptr, "http = " + where + "\nhttp_password = sekret-word\n")});
    EXPECT_EQ(ran.status, 1);
    EXPECT_TRUE(ran.err.find("dusteld: cannot serve the web page on " + where + ": ") !=
                std::string::npos)
        << ran.err;
    EXPECT_FALSE(std::filesystem::exists(socket()));
}

}  // namespace
}  // namespace dustel::test
