// dustel's control socket, served in-process to plain socket clients: the three requests, the
// bounds every client is held to, who may connect, and the socket file's life.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "control/control_server.hpp"
#include "ctl/run.hpp"
#include "dustel/dustel.hpp"
#include "front/control_protocol.hpp"
#include "front/socket_path.hpp"
#include "front/state_json.hpp"
#include "sim/simulator.hpp"
#include "support/child_process.hpp"
#include "support/log_capture.hpp"
#include "support/loop_helpers.hpp"
#include "support/loopback.hpp"
#include "support/sim_program.hpp"
#include "support/simulator_options.hpp"
#include "support/temporary_directory.hpp"
#include "support/test_vectors.hpp"

namespace dustel::test {
namespace {

using namespace std::chrono_literals;
using control::ControlLimits;
using control::ControlServer;

/// A directory of the test's own, which other users may enter: the socket's mode is what keeps
/// them out, not the directory's.
constexpr mode_t SCRATCH_MODE = 0755;

/// A client as a script would be one: a plain blocking socket that writes, and reads without
/// waiting while the test turns the loop that serves it.
class Client {
  public:
    explicit Client(const std::string& path)
        : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        const sockaddr_un address = front::socket_address(path);
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            error_ = errno;
    }
    ~Client() { close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return error_ == 0; }
    void send(std::string_view bytes) {
        // A server that has closed makes this fail; the reads then tell the test so.
        (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    /// The next line, without its newline: nothing when the connection ends first or `limit`
    /// passes.
    std::optional<std::string> line(asio::io_context& io, std::chrono::milliseconds limit = 3s) {
        run_until(
            io, [&] { return pump(), in_.find('\n') != std::string::npos || ended_; }, limit);
        const auto end = in_.find('\n');
        if (end == std::string::npos) return std::nullopt;
        std::string out = in_.substr(0, end);
        in_.erase(0, end + 1);
        return out;
    }
    /// Whether the server closed the connection within `limit`, after what it had sent.
    bool ended(asio::io_context& io, std::chrono::milliseconds limit = 3s) {
        run_until(
            io, [&] { return pump(), ended_; }, limit);
        return ended_;
    }
    std::string unread() const { return in_; }
    /// Ends what the client sends, as a script that has written its request does.
    void shutdown_write() { ::shutdown(fd_, SHUT_WR); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    void pump() {
        char chunk[4096];
        for (;;) {
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n > 0) {
                in_.append(chunk, static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) ended_ = true;
            return;
        }
    }

    int fd_;
    int error_ = 0;
    std::string in_;
    bool ended_ = false;
};

class ControlServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string address = loopback(Block::control_socket, 1);
        simulator = std::make_unique<sim::Simulator>(io.get_executor(), simulator_options(address));
        const auto port = simulator->start();
        vacuum = Dustel::create(io.get_executor(), std::string(DEVICE_ID), address,
                                std::string(KEY), port);
        service = std::make_unique<service::VacuumService>(vacuum);
        run_task(io, vacuum->async_connect());
        ASSERT_TRUE(run_until(io, [&] { return !vacuum->state().empty(); }));
    }
    void TearDown() override {
        server.reset();
        service.reset();
        if (vacuum->connected()) run_task(io, vacuum->async_disconnect());
        simulator->stop();
        run_for(io, 10ms);
    }

    void open(ControlLimits limits = {}) {
        server = std::make_unique<ControlServer>(*service, limits);
        ASSERT_TRUE(server->open(path));
    }
    /// One request on a new connection, and its reply.
    std::optional<tuya::Json> ask(const std::string& request) {
        Client client(path);
        client.send(request + "\n");
        const auto reply = client.line(io);
        if (!reply) return std::nullopt;
        return front::read_reply(*reply);
    }

    asio::io_context io;
    TemporaryDirectory directory{"dustel-control", SCRATCH_MODE};
    const std::string path = directory.file("abc123.sock");
    std::unique_ptr<sim::Simulator> simulator;
    std::shared_ptr<Dustel> vacuum;
    std::unique_ptr<service::VacuumService> service;
    std::unique_ptr<ControlServer> server;
};

TEST_F(ControlServerTest, AnswersStatusSetsTheVacuumAndStreamsItsReportsToWatchers) {
    ASSERT_NO_FATAL_FAILURE(open());
    struct stat made {};
    ASSERT_EQ(::lstat(path.c_str(), &made), 0);
    EXPECT_TRUE(S_ISSOCK(made.st_mode));
    EXPECT_EQ(made.st_mode & 0777, 0600u);

    const auto status = ask(front::status_request());
    ASSERT_TRUE(status);
    const front::StatusReply state = front::read_status_reply(*status);
    EXPECT_EQ(state.device_id, DEVICE_ID);
    EXPECT_EQ(state.dps, vacuum->state());
    EXPECT_EQ((*status)["state"]["work_status"], "Charging");
    // The key stays with dustel.
    EXPECT_EQ(status->dump().find(KEY), std::string::npos);

    Client watcher(path);
    watcher.send(front::watch_request() + "\n");
    const auto first = watcher.line(io);
    ASSERT_TRUE(first);
    EXPECT_EQ(front::read_report_line(front::read_reply(*first)).dps, vacuum->state());

    const auto set = ask(front::set_request(tuya::Json::parse(R"({"5":"Edge"})")));
    ASSERT_TRUE(set);
    EXPECT_FALSE(front::reply_error(*set)) << set->dump();
    EXPECT_EQ(front::read_acknowledgement(*set).command, tuya::Message::SET_COMMAND);
    EXPECT_EQ(simulator->dps()["5"], "Edge");
    // The vacuum's report of the change reaches the watcher.
    std::optional<std::string> report;
    while ((report = watcher.line(io))) {
        const auto dps = front::read_report_line(front::read_reply(*report)).dps;
        if (dps.contains("5") && dps["5"] == "Edge") break;
    }
    EXPECT_TRUE(report) << "no report of the new mode";
}

TEST_F(ControlServerTest, MalformedRequestIsAnsweredWithAnErrorAndTheConnectionClosed) {
    ASSERT_NO_FATAL_FAILURE(open());
    const struct {
        const char* line;
        const char* error;
    } cases[] = {
        {"status", "not JSON"},
        {"[1,2]", "a request is a JSON object"},
        {R"({"op":"fly"})", "unknown op 'fly'"},
        {R"({"cmd":"status"})", "a request names its \"op\""},
        {R"({"op":"set"})", "a set request carries \"dps\""},
        {R"({"op":"set","dps":{}})", "a set request sets at least one data point"},
        {R"({"op":"set","dps":[1]})", "a set request carries \"dps\""},
        // Bytes that are no UTF-8, inside the JSON and after it.
        {"{\"op\":\"status\xff\"}",
         "not UTF-8: 'utf-8' codec can't decode byte 0xff in position 13: invalid start byte"},
        {"{\"op\":\"set\",\"dps\":{\"5\":\"Edge\xc3\"}}",
         "not UTF-8: 'utf-8' codec can't decode byte 0xc3 in position 28: invalid continuation "
         "byte"},
        {"{\"op\":\"set\",\"dps\":{\"5\":\"\xed\xa0\x80\"}}",
         "not UTF-8: 'utf-8' codec can't decode byte 0xed in position 24: invalid continuation "
         "byte"},
        {"{\"op\":\"status\"}\xe2\x82",
         "not UTF-8: 'utf-8' codec can't decode byte 0xe2 in position 15: unexpected end of data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        Client client(path);
        client.send(std::string(c.line) + "\n" + front::status_request() + "\n");
        const auto reply = client.line(io);
        ASSERT_TRUE(reply);
        const auto error = front::reply_error(front::read_reply(*reply));
        ASSERT_TRUE(error) << *reply;
        EXPECT_NE(error->find(c.error), std::string::npos) << *error;
        // The status request behind it is not served: the connection ends.
        EXPECT_TRUE(client.ended(io));
        EXPECT_EQ(client.unread(), "");
    }
    EXPECT_TRUE(run_until(io, [&] { return server->clients() == 0; }));
    // Nothing of it reached the vacuum.
    EXPECT_EQ(simulator->dps()["5"], "auto");
}

// A program serves requests of its own (dusteld its schedules) beside the three; one that
// serves none answers them as any unknown op, which tells a client it asked the wrong program.
TEST_F(ControlServerTest, ServesTheProgramsOwnRequestsAndAnswersThemAsUnknownWithout) {
    ASSERT_NO_FATAL_FAILURE(open());
    {
        Client client(path);
        client.send(R"({"op":"schedules","do":"list"})"
                    "\n");
        const auto reply = client.line(io);
        ASSERT_TRUE(reply);
        const tuya::Json answer = front::read_reply(*reply);
        EXPECT_EQ(front::reply_error(answer), "unknown op 'schedules'; use status, set or watch");
        EXPECT_TRUE(front::unknown_op_reply(answer));
        EXPECT_TRUE(client.ended(io));
    }
    server.reset();

    server = std::make_unique<ControlServer>(*service);
    std::vector<tuya::Json> asked;
    server->serve("schedules", [&](const tuya::Json& request) {
        asked.push_back(request);
        if (request.value("do", "") == "fail") throw std::runtime_error("cannot store it");
        return tuya::Json{{"ok", true}, {"count", asked.size()}};
    });
    ASSERT_TRUE(server->open(path));
    Client client(path);
    // Several on one connection, a failed one among them, and the usual ones between.
    const struct {
        std::string request;
        std::string reply;
    } exchanges[] = {
        {R"({"op":"schedules","do":"list"})", R"({"ok":true,"count":1})"},
        {R"({"op":"schedules","do":"fail"})", R"({"error":"cannot store it"})"},
        {R"({"op":"schedules","do":"add","schedule":{"days":["mon"]}})",
         R"({"ok":true,"count":3})"},
    };
    for (const auto& e : exchanges) {
        SCOPED_TRACE(e.request);
        client.send(e.request + "\n");
        const auto reply = client.line(io);
        ASSERT_TRUE(reply);
        EXPECT_EQ(*reply, e.reply);
        client.send(front::status_request() + "\n");
        const auto status = client.line(io);
        ASSERT_TRUE(status);
        EXPECT_EQ(front::read_status_reply(front::read_reply(*status)).device_id, DEVICE_ID);
    }
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[2], tuya::Json::parse(exchanges[2].request));
    EXPECT_FALSE(front::unknown_op_reply(tuya::Json::parse(exchanges[1].reply)));

    // Another op is still unknown, and says which there are.
    client.send(R"({"op":"fly"})"
                "\n");
    const auto reply = client.line(io);
    ASSERT_TRUE(reply);
    EXPECT_EQ(front::reply_error(front::read_reply(*reply)),
              "unknown op 'fly'; use status, set, watch or schedules");
    EXPECT_TRUE(client.ended(io));
    EXPECT_EQ(asked.size(), 3u);
}

TEST_F(ControlServerTest, OverLongNeverEndingAndTooManyRequestsEndTheClient) {
    ControlLimits limits;
    limits.idle = 200ms;
    limits.max_requests = 3;
    ASSERT_NO_FATAL_FAILURE(open(limits));

    Client over_long(path);
    over_long.send(std::string(limits.max_line + 10, ' '));
    auto reply = over_long.line(io);
    ASSERT_TRUE(reply);
    EXPECT_EQ(front::reply_error(front::read_reply(*reply)),
              "a request is at most 4096 bytes, its newline included");
    EXPECT_TRUE(over_long.ended(io));

    // A request that never ends, and a client that never asks: both take dustel's time.
    for (const char* start : {R"({"op":"sta)", ""}) {
        Client slow(path);
        slow.send(start);
        const auto began = std::chrono::steady_clock::now();
        reply = slow.line(io);
        ASSERT_TRUE(reply);
        EXPECT_EQ(front::reply_error(front::read_reply(*reply)),
                  "no complete request within 200 ms");
        EXPECT_GE(std::chrono::steady_clock::now() - began, 200ms);
        EXPECT_TRUE(slow.ended(io));
    }

    Client busy(path);
    for (int i = 0; i < 3; ++i) {
        busy.send(front::status_request() + "\n");
        reply = busy.line(io);
        ASSERT_TRUE(reply);
        EXPECT_FALSE(front::reply_error(front::read_reply(*reply)));
    }
    busy.send(front::status_request() + "\n");
    reply = busy.line(io);
    ASSERT_TRUE(reply);
    EXPECT_EQ(front::reply_error(front::read_reply(*reply)),
              "at most 3 requests on one connection; connect again");
    EXPECT_TRUE(busy.ended(io));

    // None of them is held any longer, and the next client is served.
    EXPECT_TRUE(run_until(io, [&] { return server->clients() == 0; }));
    EXPECT_TRUE(ask(front::status_request()));
}

TEST_F(ControlServerTest, WatcherThatLeavesMidWatchIsForgottenAndTheOthersServed) {
    ASSERT_NO_FATAL_FAILURE(open());
    auto leaving = std::make_unique<Client>(path);
    Client staying(path);
    for (Client* watcher : {leaving.get(), &staying}) {
        watcher->send(front::watch_request() + "\n");
        ASSERT_TRUE(watcher->line(io));
    }
    ASSERT_EQ(server->clients(), 2u);
    leaving.reset();
    // Reports keep coming while the departed watcher's connection is found closed.
    for (int i = 0; i < 3; ++i)
        simulator->push_report(tuya::Json::parse(R"({"104":)" + std::to_string(90 - i) + "}"));
    for (int i = 0; i < 3; ++i) {
        const auto report = staying.line(io);
        ASSERT_TRUE(report);
        EXPECT_EQ(front::read_report_line(front::read_reply(*report)).dps["104"], 90 - i);
    }
    EXPECT_TRUE(run_until(io, [&] { return server->clients() == 1; }));
    // A watch takes nothing more: a request on it ends it.
    staying.send(front::status_request() + "\n");
    const auto refused = staying.line(io);
    ASSERT_TRUE(refused);
    EXPECT_EQ(front::reply_error(front::read_reply(*refused)), "a watch takes no further requests");
    EXPECT_TRUE(staying.ended(io));
    EXPECT_TRUE(ask(front::status_request()));
}

// A client of another user is kept out by the socket's mode, and, should the file be opened to
// everyone, closed unanswered by the server itself.
TEST_F(ControlServerTest, ClientOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "switching to another uid needs root";
    ASSERT_NO_FATAL_FAILURE(open());
    // The child's exit status: 0 closed unanswered, 10 not let in by the file's mode, 6 kept
    // waiting.
    const auto client_as_nobody = [&]() -> int {
        const pid_t child = ::fork();
        if (child == 0) {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            const sockaddr_un address = front::socket_address(path);
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
                ::_exit(errno == EACCES ? 10 : 4);
            const timeval limit{3, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            const std::string request = front::status_request() + "\n";
            (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
            char byte;
            const ssize_t n = ::recv(fd, &byte, 1, 0);
            // Closed with the request unread, the connection may end in a reset.
            const bool closed = n == 0 || (n < 0 && errno == ECONNRESET);
            ::_exit(closed ? 0 : n > 0 ? 5 : 6);
        }
        int status = -1;
        run_until(
            io, [&] { return ::waitpid(child, &status, WNOHANG) == child; }, 5s);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(client_as_nobody(), 10);

    LogCapture log(tuya::log::Level::warning);
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    EXPECT_EQ(client_as_nobody(), 0);
    EXPECT_EQ(log.count("WARNING:dustel.tuya:Control socket: refused a client of uid 65534: only "
                        "dustel's user and root may use it\n"),
              1u);
    // Root's own clients are served as before.
    EXPECT_TRUE(ask(front::status_request()));
}

TEST_F(ControlServerTest, StaleSocketIsReplacedALiveOneIsLeftAndTheFileGoesWithTheServer) {
    // What a killed dustel leaves: a socket file nobody listens on.
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        const sockaddr_un address = front::socket_address(path);
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    ASSERT_TRUE(std::filesystem::exists(path));
    ASSERT_NO_FATAL_FAILURE(open());
    EXPECT_TRUE(ask(front::status_request()));

    // A second dustel for the same socket runs on without it, and the first keeps it.
    {
        LogCapture log(tuya::log::Level::error);
        ControlServer second(*service);
        EXPECT_FALSE(second.open(path));
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0], "ERROR:dustel.tuya:Cannot open the control socket " + path +
                                    ": another dustel answers there; running without it\n");
    }
    EXPECT_TRUE(ask(front::status_request()));

    server->stop();
    EXPECT_FALSE(std::filesystem::exists(path));

    // Something that is no socket is never removed.
    const std::string other = directory.file("notes");
    std::filesystem::create_directory(other);
    LogCapture log(tuya::log::Level::error);
    ControlServer third(*service);
    EXPECT_FALSE(third.open(other));
    EXPECT_EQ(log.count("ERROR:dustel.tuya:Cannot open the control socket " + other +
                        ": something that is not a socket is there; running without it\n"),
              1u);
    EXPECT_TRUE(std::filesystem::is_directory(other));
}

TEST_F(ControlServerTest, SetWhileTheVacuumIsAwayIsAnErrorNotAReconnect) {
    ASSERT_NO_FATAL_FAILURE(open());
    simulator->close_connections();
    ASSERT_TRUE(run_until(io, [&] { return !vacuum->connected(); }));
    const std::size_t accepted = simulator->connections_accepted();
    const auto reply = ask(front::set_request(tuya::Json::parse(R"({"101":true})")));
    ASSERT_TRUE(reply);
    EXPECT_EQ(front::reply_error(*reply), "the vacuum is not connected");
    run_for(io, 50ms);
    EXPECT_EQ(simulator->connections_accepted(), accepted);
}

// A vacuum that refuses a command answers its set with a return code: the client hears of the
// refusal, not of an acknowledgement.
TEST_F(ControlServerTest, RefusedSetIsAnErrorWithItsReturnCode) {
    ASSERT_NO_FATAL_FAILURE(open());
    for (const std::uint32_t code : {1u, 255u}) {
        SCOPED_TRACE(code);
        sim::Faults faults;
        faults.refuse_sets = code;
        simulator->set_faults(faults);
        const auto reply = ask(front::set_request(tuya::Json::parse(R"({"5":"Edge"})")));
        ASSERT_TRUE(reply);
        const std::string number = std::to_string(code);
        EXPECT_EQ(reply->dump(), "{\"error\":\"the vacuum refused the command (return code " +
                                     number + ")\",\"return_code\":" + number + "}");
        EXPECT_EQ(simulator->dps()["5"], "auto");
    }
    // Once it accepts again, so is the reply.
    simulator->set_faults({});
    const auto accepted = ask(front::set_request(tuya::Json::parse(R"({"5":"Edge"})")));
    ASSERT_TRUE(accepted);
    EXPECT_FALSE(front::reply_error(*accepted)) << accepted->dump();
    EXPECT_EQ(simulator->dps()["5"], "Edge");
}

// How current the state is goes with every status reply and watch line: the link may have been
// down for minutes, and dustel reconnects only at its next command.
TEST_F(ControlServerTest, StatusAndWatchLinesSayWhetherConnectedAndWhenLastHeard) {
    ASSERT_NO_FATAL_FAILURE(open());
    auto heard = vacuum->last_heard();
    ASSERT_TRUE(heard);
    EXPECT_LE(std::chrono::system_clock::now() - *heard, 5s);
    std::string heard_text = front::utc_timestamp(*heard);

    const auto first_line = [&](const std::string& request) -> tuya::Json {
        Client client(path);
        client.send(request + "\n");
        const auto line = client.line(io);
        return line ? front::read_reply(*line) : tuya::Json();
    };
    const auto check = [&](bool connected) {
        for (const auto& request : {front::status_request(), front::watch_request()}) {
            SCOPED_TRACE(request + (connected ? " connected" : " away"));
            const tuya::Json line = first_line(request);
            ASSERT_TRUE(line.is_object());
            EXPECT_EQ(line["connected"], connected);
            EXPECT_EQ(line["last_heard"], heard_text);
            // The members stand before the data points, after what names the line.
            const auto first = line.begin().key();
            EXPECT_EQ(first, request == front::status_request() ? "id" : "time");
            EXPECT_EQ(std::next(line.begin(), first == "id" ? 3 : 1).key(), "connected");
            EXPECT_EQ(line["dps"], vacuum->state());
        }
    };
    ASSERT_NO_FATAL_FAILURE(check(true));
    EXPECT_EQ(front::parse_utc_timestamp(heard_text),
              std::chrono::time_point_cast<std::chrono::milliseconds>(*heard));

    // A report is heard when it comes, and its line says so.
    Client watcher(path);
    watcher.send(front::watch_request() + "\n");
    ASSERT_TRUE(watcher.line(io));
    simulator->push_report(tuya::Json::parse(R"({"104":55})"));
    const auto report = watcher.line(io);
    ASSERT_TRUE(report);
    const tuya::Json reported = front::read_reply(*report);
    EXPECT_EQ(reported["connected"], true);
    EXPECT_EQ(reported["last_heard"], front::utc_timestamp(*vacuum->last_heard()));
    EXPECT_GE(vacuum->last_heard(), heard);
    heard = vacuum->last_heard();
    heard_text = front::utc_timestamp(*heard);

    simulator->close_connections();
    ASSERT_TRUE(run_until(io, [&] { return !vacuum->connected(); }));
    ASSERT_NO_FATAL_FAILURE(check(false));

    // dustelctl shows what dustel holds, and fails: it may be long out of date.
    ctl::Invocation invocation;
    invocation.subcommand = "status";
    invocation.socket = path;
    std::vector<std::string> out, err;
    const ctl::Output output{[&](std::string_view line) { out.emplace_back(line); },
                             [&](std::string_view line) { err.emplace_back(line); },
                             {}};
    std::optional<int> status;
    const auto seconds_since_heard = [&] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() -
                                                                *heard)
            .count();
    };
    const auto least = seconds_since_heard();
    asio::co_spawn(
        io,
        ctl::async_run(invocation,
                       ctl::Target{std::string(DEVICE_ID), vacuum->host(), std::string(KEY)},
                       output),
        [&](std::exception_ptr, int result) { status = result; });
    ASSERT_TRUE(run_until(io, [&] { return status.has_value(); }));
    const auto most = seconds_since_heard();
    EXPECT_EQ(status, 1);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].starts_with("Vacuum abc123 at " + vacuum->host() +
                                   ":6668, protocol 3.3, via dustel's control socket:\n"))
        << out[0];
    EXPECT_NE(out[0].find("  work_status    Charging"), std::string::npos) << out[0];
    ASSERT_EQ(err.size(), 1u);
    const std::string head = "dustelctl: dustel is not connected to the vacuum; last heard ";
    ASSERT_TRUE(err[0].starts_with(head) && err[0].ends_with(" s ago")) << err[0];
    const auto ago = std::stoll(err[0].substr(head.size()));
    EXPECT_GE(ago, least);
    EXPECT_LE(ago, most);
}

// A script that writes its request and then closes its sending half is still answered, and a
// watch goes on: the end of a client's input ends its reading, not dustel's writing.
TEST_F(ControlServerTest, ClientThatHalfClosesIsStillAnswered) {
    ASSERT_NO_FATAL_FAILURE(open());
    const struct {
        std::string request;
        bool stays;  // lines keep coming after the first
    } cases[] = {{front::status_request(), false}, {front::watch_request(), true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        Client client(path);
        client.send(c.request + "\n");
        client.shutdown_write();
        const auto first = client.line(io);
        ASSERT_TRUE(first);
        EXPECT_FALSE(front::reply_error(front::read_reply(*first))) << *first;
        simulator->push_report(tuya::Json::parse(R"({"104":77})"));
        const auto next = client.line(io, 1s);
        EXPECT_EQ(next.has_value(), c.stays);
        if (next) {
            EXPECT_EQ(front::read_report_line(front::read_reply(*next)).dps["104"], 77);
        }
        EXPECT_EQ(client.ended(io, 200ms), !c.stays);
    }
}

TEST_F(ControlServerTest, MissingDefaultDirectoryIsDebugAMissingConfiguredOneAnError) {
    const std::string missing = directory.file("missing");
    const struct {
        const char* name;
        std::optional<std::string> configured;
        std::string line;
    } cases[] = {
        {"default", std::nullopt,
         "DEBUG:dustel.tuya:No control socket: " + missing +
             " does not exist; running without it\n"},
        {"configured", missing + "/abc123.sock",
         "ERROR:dustel.tuya:Cannot open the control socket " + missing +
             "/abc123.sock: its directory " + missing +
             ": No such file or directory; running without it\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log(tuya::log::Level::debug);
        ControlServer unopened(*service);
        EXPECT_FALSE(unopened.open(c.configured, missing));
        EXPECT_EQ(log.count(c.line), 1u);
        EXPECT_EQ(log.count_prefix("ERROR:"), c.configured ? 1u : 0u);
    }
}

// Whoever may write the socket's directory can take its place before dustel does (and answer
// dustelctl in dustel's stead): dustel makes no socket there.
TEST_F(ControlServerTest, DirectoryOthersMayWriteGetsNoSocket) {
    const struct {
        const char* name;
        mode_t mode;
        uid_t owner;
        std::string why;
    } cases[] = {
        {"open to everyone", 0777, 0, "may be written by other users (mode 0777)"},
        {"open to its group", 0775, 0, "may be written by other users (mode 0775)"},
        {"sticky", 01777, 0, "may be written by other users (mode 1777)"},
        {"another user's", 0755, 65534, "belongs to uid 65534"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only root makes another user's directory.
        if (c.owner != 0 && ::geteuid() != 0) continue;
        const std::string place = directory.file("place" + std::to_string(&c - cases));
        std::filesystem::create_directory(place);
        ASSERT_EQ(::chmod(place.c_str(), c.mode), 0);
        if (c.owner != 0) {
            ASSERT_EQ(::chown(place.c_str(), c.owner, c.owner), 0);
        }
        const std::string socket = place + "/abc123.sock";
        LogCapture log(tuya::log::Level::error);
        ControlServer unsafe(*service);
        EXPECT_FALSE(unsafe.open(socket));
        EXPECT_EQ(log.lines, std::vector<std::string>{"ERROR:dustel.tuya:Cannot open the control "
                                                      "socket " +
                                                      socket + ": its directory " + place + " " +
                                                      c.why + "; running without it\n"});
        EXPECT_FALSE(std::filesystem::exists(socket));
    }
    // The vacuum is served on as before.
    EXPECT_TRUE(vacuum->connected());
}

// What answers at a socket path, run as `uid`: it binds the path as root first when told to
// (so that the file is root's), then listens as `uid`, answers a status request and a set as
// dustel would, and exits with the number of request lines it was sent (100 and up: it could
// not start).
class FakeDustel {
  public:
    FakeDustel(const std::string& path, uid_t uid, bool bind_as_root) {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::_exit(serve(path, uid, bind_as_root, ready[1]));
        }
        ::close(ready[1]);
        pollfd wait{ready[0], POLLIN, 0};
        char byte = 0;
        listening_ = ::poll(&wait, 1, 5000) == 1 && ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
    }
    ~FakeDustel() {
        if (!status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    FakeDustel(const FakeDustel&) = delete;
    FakeDustel& operator=(const FakeDustel&) = delete;

    bool listening() const { return listening_; }
    /// The request lines it was sent, once it has ended (bounded); -1 when it has not.
    int requests(asio::io_context& io) {
        run_until(
            io,
            [&] {
                int status = 0;
                if (::waitpid(pid_, &status, WNOHANG) == pid_)
                    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                return status_.has_value();
            },
            5s);
        return status_.value_or(-1);
    }

  private:
    static int serve(const std::string& path, uid_t uid, bool bind_as_root, int ready) {
        const auto become = [uid] { return ::setgid(uid) == 0 && ::setuid(uid) == 0; };
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        const sockaddr_un address = front::socket_address(path);
        if (!bind_as_root && !become()) return 100;
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            return 101;
        if (bind_as_root && !become()) return 100;
        if (::listen(fd, 1) != 0) return 102;
        (void)::write(ready, "!", 1);
        pollfd wait{fd, POLLIN, 0};
        if (::poll(&wait, 1, 5000) != 1) return 103;
        const int client = ::accept(fd, nullptr, nullptr);
        const timeval limit{5, 0};
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        const std::string replies[] = {
            R"({"id":"abc123","ip":"127.0.17.2","version":"3.3","connected":true,)"
            R"("last_heard":null,"dps":{"15":"Charging"},"state":{"work_status":"Charging"}})"
            "\n",
            R"({"ok":true,"reply":{"command":7,"sequence":1,"payload":null}})"
            "\n"};
        int lines = 0;
        std::string in;
        char chunk[4096];
        for (ssize_t n; (n = ::recv(client, chunk, sizeof chunk, 0)) > 0;) {
            in.append(chunk, static_cast<std::size_t>(n));
            for (auto end = in.find('\n'); end != std::string::npos; end = in.find('\n')) {
                in.erase(0, end + 1);
                if (lines < 2)
                    (void)::send(client, replies[lines].data(), replies[lines].size(),
                                 MSG_NOSIGNAL);
                ++lines;
            }
        }
        return lines;
    }

    pid_t pid_ = -1;
    bool listening_ = false;
    std::optional<int> status_;
};

// A user who may write the socket's directory can bind the path before dustel does, and would
// then be told root's commands and answer them. dustelctl sends nothing to a socket unless its
// server owns the file and nobody else may write its directory; it says why and fails instead.
TEST(DustelctlControlSocket, UsedOnlyWhenItsServerOwnsItAndItsDirectory) {
    if (::geteuid() != 0) GTEST_SKIP() << "a second user needs root";
    constexpr uid_t NOBODY = 65534;
    TemporaryDirectory directory{"dustel-control", SCRATCH_MODE};
    const struct {
        const char* name;
        mode_t mode;
        uid_t owner;   // of the directory
        uid_t server;  // who listens
        bool bound_by_root;
        std::string why;  // empty: trusted
    } cases[] = {
        {"another user in a directory open to all", 0777, 0, NOBODY, false,
         "its directory DIR may be written by other users (mode 0777)"},
        {"another user in a sticky directory", 01777, 0, NOBODY, false,
         "its directory DIR may be written by other users (mode 1777)"},
        {"root in another user's directory", 0755, NOBODY, 0, false,
         "its directory DIR belongs to uid 65534"},
        {"another user on root's file", 0755, 0, NOBODY, true,
         "it belongs to uid 0 but uid 65534 answers on it"},
        {"another user in its own directory", 0755, NOBODY, NOBODY, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string place = directory.file("place" + std::to_string(&c - cases));
        std::filesystem::create_directory(place);
        ASSERT_EQ(::chown(place.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(::chmod(place.c_str(), c.mode), 0);
        const std::string path = place + "/abc123.sock";
        FakeDustel server(path, c.server, c.bound_by_root);
        ASSERT_TRUE(server.listening());

        asio::io_context io;
        ctl::Invocation invocation;
        invocation.subcommand = "home";
        invocation.socket = path;
        std::vector<std::string> out, err;
        const ctl::Output output{[&](std::string_view line) { out.emplace_back(line); },
                                 [&](std::string_view line) { err.emplace_back(line); },
                                 {}};
        std::optional<int> status;
        asio::co_spawn(
            io,
            ctl::async_run(invocation,
                           ctl::Target{std::string(DEVICE_ID), "127.0.17.2", std::string(KEY)},
                           output),
            [&](std::exception_ptr, int result) { status = result; });
        ASSERT_TRUE(run_until(io, [&] { return status.has_value(); }));
        if (c.why.empty()) {
            EXPECT_EQ(status, 0);
            EXPECT_EQ(out, std::vector<std::string>{
                               "Sent home ({\"101\":true}) to abc123 at 127.0.17.2:6668 via "
                               "dustel's control socket; the vacuum acknowledged it."});
            EXPECT_EQ(server.requests(io), 2);
            continue;
        }
        std::string why = c.why;
        if (const auto at = why.find("DIR"); at != std::string::npos) why.replace(at, 3, place);
        EXPECT_EQ(status, 1);
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(err, std::vector<std::string>{"dustelctl: dustel's control socket " + path +
                                                " is not trusted: " + why +
                                                "; give --direct to connect to the vacuum "
                                                "itself"});
        // Not even the status request went out.
        EXPECT_EQ(server.requests(io), 0);
    }
}

// The programs themselves: dustel running its cycle against a vacuum that takes one client, and
// dustelctl going through dustel instead of knocking it off.
const std::string DUSTEL = std::string(DUSTEL_BIN_DIR) + "/dustel";
const std::string CTL = std::string(DUSTEL_BIN_DIR) + "/dustelctl";

std::size_t lines_ending(const std::string& text, std::string_view end) {
    std::size_t n = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.ends_with(end)) ++n;
    return n;
}

class ControlSocketProgram : public ::testing::Test {
  protected:
    std::string credentials(const std::string& address, const std::string& name = "dustel") const {
        return directory.write(name + ".conf", "device_id = " + std::string(DEVICE_ID) + "\nip = " +
                                                   address + "\nlocal_code = " + std::string(KEY) +
                                                   "\ncontrol_socket = " + socket + "\n");
    }
    /// dustelctl to its end (bounded), with what it printed.
    static ChildProcess ctl(const std::string& file, std::vector<std::string> words) {
        std::vector<std::string> args{CTL, "-c", file};
        args.insert(args.end(), words.begin(), words.end());
        return ChildProcess(args);
    }

    TemporaryDirectory directory{"dustel-control", SCRATCH_MODE};
    const std::string socket = directory.file("abc123.sock");
};

TEST_F(ControlSocketProgram, DustelctlGoesThroughDustelAndTheVacuumSeesOneClient) {
    const std::string address = loopback(Block::control_socket, 10);
    SimProgram sim(address, {"--single_client"});
    const std::string file = credentials(address);
    ChildProcess dustel({DUSTEL, "-c", file, "-t", "1"});
    ASSERT_TRUE(dustel.wait_for([&] { return sim.sets().size() == 1; }, 10s, {&sim.process}))
        << dustel.err() << sim.process.err();
    ASSERT_TRUE(std::filesystem::exists(socket)) << dustel.err();

    ChildProcess status = ctl(file, {"status"});
    EXPECT_EQ(status.wait(), 0) << status.err();
    EXPECT_TRUE(status.out().starts_with("Vacuum abc123 at " + address +
                                         ":6668, protocol 3.3, via dustel's control socket:\n"))
        << status.out();
    EXPECT_TRUE(status.out_contains("  work_status    Running\n")) << status.out();

    // With the address left to discovery, dustel tells where its vacuum is: no need to listen.
    ChildProcess found = ctl(credentials("auto", "auto"), {"status"});
    EXPECT_EQ(found.wait(3s), 0) << found.err();
    EXPECT_TRUE(found.out().starts_with("Vacuum abc123 at " + address +
                                        ":6668, protocol 3.3, via "
                                        "dustel's control socket:\n"))
        << found.out();

    ChildProcess watch = ctl(file, {"watch", "--json"});
    ASSERT_TRUE(watch.wait_for([&] { return watch.out_contains("\n"); }, 5s)) << watch.err();
    EXPECT_TRUE(watch.out().starts_with(R"({"time":")")) << watch.out();

    ChildProcess home = ctl(file, {"home"});
    EXPECT_EQ(home.wait(), 0) << home.err();
    EXPECT_EQ(home.out(), "Sent home ({\"101\":true}) to abc123 at " + address +
                              ":6668 via dustel's control socket; the vacuum acknowledged it.\n");
    // The watcher sees what the command changed.
    EXPECT_TRUE(watch.wait_for([&] { return watch.out_contains(R"("101":true)"); }, 5s))
        << watch.out();
    watch.signal(SIGINT);
    EXPECT_EQ(watch.wait(), 0) << watch.err();

    sim.process.read_some(50);
    EXPECT_EQ(lines_ending(sim.process.err(), " connected"), 1u) << sim.process.err();
    EXPECT_EQ(sim.process.err().find("refused"), std::string::npos);
    EXPECT_EQ(sim.sets().back(), "{'101': True}");

    // Past dustel, the vacuum turns the second client away, and dustelctl says so.
    ChildProcess direct = ctl(file, {"--direct", "status"});
    EXPECT_EQ(direct.wait(), 1);
    EXPECT_TRUE(direct.err().ends_with(
        "dustelctl: abc123 at " + address +
        ":6668 closed the connection without answering; it serves one client at a time, and "
        "dustel or another program may be connected to it\n"))
        << direct.err();
    EXPECT_TRUE(sim.process.wait_for([&] { return sim.process.err_contains("refused"); }, 5s));

    dustel.signal(SIGTERM);
    EXPECT_EQ(dustel.wait(), 0) << dustel.err();
    EXPECT_FALSE(std::filesystem::exists(socket));
    EXPECT_FALSE(dustel.err_contains("ERROR:")) << dustel.err();
}

TEST_F(ControlSocketProgram, SocketOfAKilledRunIsTakenOverByTheNext) {
    const std::string address = loopback(Block::control_socket, 11);
    SimProgram sim(address);
    const std::string file = credentials(address);
    {
        ChildProcess killed({DUSTEL, "-c", file, "-t", "1"});
        ASSERT_TRUE(killed.wait_for([&] { return std::filesystem::exists(socket); }, 10s))
            << killed.err();
        killed.signal(SIGKILL);
        killed.wait();
    }
    ASSERT_TRUE(std::filesystem::exists(socket));
    // Nobody answers there now: dustelctl goes to the vacuum itself.
    ChildProcess alone = ctl(file, {"status"});
    EXPECT_EQ(alone.wait(), 0) << alone.err();
    EXPECT_FALSE(alone.out_contains("control socket")) << alone.out();

    const std::size_t before = sim.sets().size();
    ChildProcess next({DUSTEL, "-c", file, "-t", "1"});
    // Its first command comes once it has its socket.
    ASSERT_TRUE(next.wait_for([&] { return sim.sets().size() > before; }, 10s, {&sim.process}))
        << next.err();
    ChildProcess status = ctl(file, {"status"});
    EXPECT_EQ(status.wait(), 0) << status.err();
    EXPECT_TRUE(status.out_contains("via dustel's control socket")) << status.out();
    next.signal(SIGTERM);
    EXPECT_EQ(next.wait(), 0);
    EXPECT_FALSE(next.err_contains("ERROR:")) << next.err();
}

// dustel in debug mode sends no command of its own, and none of its clients' either.
TEST_F(ControlSocketProgram, DebugModeSendsNoClientsCommand) {
    const std::string address = loopback(Block::control_socket, 12);
    SimProgram sim(address);
    const std::string file = credentials(address);
    ChildProcess dustel({DUSTEL, "-c", file, "-d", "-t", "1"});
    ASSERT_TRUE(dustel.wait_for([&] { return std::filesystem::exists(socket); }, 10s))
        << dustel.err();

    ChildProcess home = ctl(file, {"home"});
    EXPECT_EQ(home.wait(), 1);
    EXPECT_EQ(home.out(), "");
    EXPECT_EQ(home.err(), "dustelctl: dustel could not send home to abc123 at " + address +
                              ":6668: dustel runs in debug mode and sends no commands\n");
    // Its state it still tells.
    ChildProcess status = ctl(file, {"status"});
    EXPECT_EQ(status.wait(), 0) << status.err();

    dustel.signal(SIGTERM);
    EXPECT_EQ(dustel.wait(), 0) << dustel.err();
    EXPECT_TRUE(sim.sets().empty()) << sim.process.err();
}

}  // namespace
}  // namespace dustel::test
