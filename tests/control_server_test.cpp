// dustel's control socket, served in-process to plain socket clients: the three requests, the
// bounds every client is held to, who may connect, and the socket file's life. dustelctl's
// checks of a socket are in dustelctl_control_socket_test.cpp, the programs over it in
// control_socket_programs_test.cpp.
#include "control/control_server.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ctl/run.hpp"
#include "dustel/dustel.hpp"
#include "formats/control_protocol.hpp"
#include "formats/socket_path.hpp"
#include "formats/state_json.hpp"
#include "service/vacuum_service.hpp"
#include "sim/simulator.hpp"
#include "support/log_capture.hpp"
#include "support/loop_helpers.hpp"
#include "support/loopback.hpp"
#include "support/simulator_options.hpp"
#include "support/temporary_directory.hpp"
#include "support/test_vectors.hpp"

namespace dustel::test {
namespace {

using namespace std::chrono_literals;
using control::ControlLimits;
using control::ControlServer;

/// A client as a script would be one: a plain blocking socket that writes, and reads without
/// waiting while the test turns the loop that serves it.
class Client {
  public:
    explicit Client(const std::string& path)
        : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        const sockaddr_un address = formats::socket_address(path);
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
        return formats::read_reply(*reply);
    }

    asio::io_context io;
    TemporaryDirectory directory{"dustel-control", OTHERS_MAY_ENTER};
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

    const auto status = ask(formats::status_request());
    ASSERT_TRUE(status);
    const formats::StatusReply state = formats::read_status_reply(*status);
    EXPECT_EQ(state.device_id, DEVICE_ID);
    EXPECT_EQ(state.dps, vacuum->state());
    EXPECT_EQ((*status)["state"]["work_status"], "Charging");
    // The key stays with dustel.
    EXPECT_EQ(status->dump().find(KEY), std::string::npos);

    Client watcher(path);
    watcher.send(formats::watch_request() + "\n");
    const auto first = watcher.line(io);
    ASSERT_TRUE(first);
    EXPECT_EQ(formats::read_report_line(formats::read_reply(*first)).dps, vacuum->state());

    const auto set = ask(formats::set_request(tuya::Json::parse(R"({"5":"Edge"})")));
    ASSERT_TRUE(set);
    EXPECT_FALSE(formats::reply_error(*set)) << set->dump();
    EXPECT_EQ(formats::read_acknowledgement(*set).command, tuya::Message::SET_COMMAND);
    EXPECT_EQ(simulator->dps()["5"], "Edge");
    // The vacuum's report of the change reaches the watcher.
    std::optional<std::string> report;
    while ((report = watcher.line(io))) {
        const auto dps = formats::read_report_line(formats::read_reply(*report)).dps;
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
        client.send(std::string(c.line) + "\n" + formats::status_request() + "\n");
        const auto reply = client.line(io);
        ASSERT_TRUE(reply);
        const auto error = formats::reply_error(formats::read_reply(*reply));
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
        const tuya::Json answer = formats::read_reply(*reply);
        EXPECT_EQ(formats::reply_error(answer), "unknown op 'schedules'; use status, set or watch");
        EXPECT_TRUE(formats::unknown_op_reply(answer));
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
        client.send(formats::status_request() + "\n");
        const auto status = client.line(io);
        ASSERT_TRUE(status);
        EXPECT_EQ(formats::read_status_reply(formats::read_reply(*status)).device_id, DEVICE_ID);
    }
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[2], tuya::Json::parse(exchanges[2].request));
    EXPECT_FALSE(formats::unknown_op_reply(tuya::Json::parse(exchanges[1].reply)));

    // Another op is still unknown, and says which there are.
    client.send(R"({"op":"fly"})"
                "\n");
    const auto reply = client.line(io);
    ASSERT_TRUE(reply);
    EXPECT_EQ(formats::reply_error(formats::read_reply(*reply)),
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
    EXPECT_EQ(formats::reply_error(formats::read_reply(*reply)),
              "a request is at most 4096 bytes, its newline included");
    EXPECT_TRUE(over_long.ended(io));

    // A request that never ends, and a client that never asks: both take dustel's time.
    for (const char* start : {R"({"op":"sta)", ""}) {
        Client slow(path);
        slow.send(start);
        const auto began = std::chrono::steady_clock::now();
        reply = slow.line(io);
        ASSERT_TRUE(reply);
        EXPECT_EQ(formats::reply_error(formats::read_reply(*reply)),
                  "no complete request within 200 ms");
        EXPECT_GE(std::chrono::steady_clock::now() - began, 200ms);
        EXPECT_TRUE(slow.ended(io));
    }

    Client busy(path);
    for (int i = 0; i < 3; ++i) {
        busy.send(formats::status_request() + "\n");
        reply = busy.line(io);
        ASSERT_TRUE(reply);
        EXPECT_FALSE(formats::reply_error(formats::read_reply(*reply)));
    }
    busy.send(formats::status_request() + "\n");
    reply = busy.line(io);
    ASSERT_TRUE(reply);
    EXPECT_EQ(formats::reply_error(formats::read_reply(*reply)),
              "at most 3 requests on one connection; connect again");
    EXPECT_TRUE(busy.ended(io));

    // None of them is held any longer, and the next client is served.
    EXPECT_TRUE(run_until(io, [&] { return server->clients() == 0; }));
    EXPECT_TRUE(ask(formats::status_request()));
}

TEST_F(ControlServerTest, WatcherThatLeavesMidWatchIsForgottenAndTheOthersServed) {
    ASSERT_NO_FATAL_FAILURE(open());
    auto leaving = std::make_unique<Client>(path);
    Client staying(path);
    for (Client* watcher : {leaving.get(), &staying}) {
        watcher->send(formats::watch_request() + "\n");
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
        EXPECT_EQ(formats::read_report_line(formats::read_reply(*report)).dps["104"], 90 - i);
    }
    EXPECT_TRUE(run_until(io, [&] { return server->clients() == 1; }));
    // A watch takes nothing more: a request on it ends it.
    staying.send(formats::status_request() + "\n");
    const auto refused = staying.line(io);
    ASSERT_TRUE(refused);
    EXPECT_EQ(formats::reply_error(formats::read_reply(*refused)),
              "a watch takes no further requests");
    EXPECT_TRUE(staying.ended(io));
    EXPECT_TRUE(ask(formats::status_request()));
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
            const sockaddr_un address = formats::socket_address(path);
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
                ::_exit(errno == EACCES ? 10 : 4);
            const timeval limit{3, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            const std::string request = formats::status_request() + "\n";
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
    EXPECT_TRUE(ask(formats::status_request()));
}

TEST_F(ControlServerTest, StaleSocketIsReplacedALiveOneIsLeftAndTheFileGoesWithTheServer) {
    // What a killed dustel leaves: a socket file nobody listens on.
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        const sockaddr_un address = formats::socket_address(path);
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    ASSERT_TRUE(std::filesystem::exists(path));
    ASSERT_NO_FATAL_FAILURE(open());
    EXPECT_TRUE(ask(formats::status_request()));

    // A second dustel for the same socket runs on without it, and the first keeps it.
    {
        LogCapture log(tuya::log::Level::error);
        ControlServer second(*service);
        EXPECT_FALSE(second.open(path));
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0], "ERROR:dustel.tuya:Cannot open the control socket " + path +
                                    ": another dustel answers there; running without it\n");
    }
    EXPECT_TRUE(ask(formats::status_request()));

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
    const auto reply = ask(formats::set_request(tuya::Json::parse(R"({"101":true})")));
    ASSERT_TRUE(reply);
    EXPECT_EQ(formats::reply_error(*reply), "the vacuum is not connected");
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
        const auto reply = ask(formats::set_request(tuya::Json::parse(R"({"5":"Edge"})")));
        ASSERT_TRUE(reply);
        const std::string number = std::to_string(code);
        EXPECT_EQ(reply->dump(), "{\"error\":\"the vacuum refused the command (return code " +
                                     number + ")\",\"return_code\":" + number + "}");
        EXPECT_EQ(simulator->dps()["5"], "auto");
    }
    // Once it accepts again, so is the reply.
    simulator->set_faults({});
    const auto accepted = ask(formats::set_request(tuya::Json::parse(R"({"5":"Edge"})")));
    ASSERT_TRUE(accepted);
    EXPECT_FALSE(formats::reply_error(*accepted)) << accepted->dump();
    EXPECT_EQ(simulator->dps()["5"], "Edge");
}

// How current the state is goes with every status reply and watch line: the link may have been
// down for minutes, and dustel reconnects only at its next command.
TEST_F(ControlServerTest, StatusAndWatchLinesSayWhetherConnectedAndWhenLastHeard) {
    ASSERT_NO_FATAL_FAILURE(open());
    auto heard = vacuum->last_heard();
    ASSERT_TRUE(heard);
    EXPECT_LE(std::chrono::system_clock::now() - *heard, 5s);
    std::string heard_text = formats::utc_timestamp(*heard);

    const auto first_line = [&](const std::string& request) -> tuya::Json {
        Client client(path);
        client.send(request + "\n");
        const auto line = client.line(io);
        return line ? formats::read_reply(*line) : tuya::Json();
    };
    const auto check = [&](bool connected) {
        for (const auto& request : {formats::status_request(), formats::watch_request()}) {
            SCOPED_TRACE(request + (connected ? " connected" : " away"));
            const tuya::Json line = first_line(request);
            ASSERT_TRUE(line.is_object());
            EXPECT_EQ(line["connected"], connected);
            EXPECT_EQ(line["last_heard"], heard_text);
            // The members stand before the data points, after what names the line.
            const auto first = line.begin().key();
            EXPECT_EQ(first, request == formats::status_request() ? "id" : "time");
            EXPECT_EQ(std::next(line.begin(), first == "id" ? 3 : 1).key(), "connected");
            EXPECT_EQ(line["dps"], vacuum->state());
        }
    };
    ASSERT_NO_FATAL_FAILURE(check(true));
    EXPECT_EQ(formats::parse_utc_timestamp(heard_text),
              std::chrono::time_point_cast<std::chrono::milliseconds>(*heard));

    // A report is heard when it comes, and its line says so.
    Client watcher(path);
    watcher.send(formats::watch_request() + "\n");
    ASSERT_TRUE(watcher.line(io));
    simulator->push_report(tuya::Json::parse(R"({"104":55})"));
    const auto report = watcher.line(io);
    ASSERT_TRUE(report);
    const tuya::Json reported = formats::read_reply(*report);
    EXPECT_EQ(reported["connected"], true);
    EXPECT_EQ(reported["last_heard"], formats::utc_timestamp(*vacuum->last_heard()));
    EXPECT_GE(vacuum->last_heard(), heard);
    heard = vacuum->last_heard();
    heard_text = formats::utc_timestamp(*heard);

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
                       program::Target{std::string(DEVICE_ID), vacuum->host(), std::string(KEY)},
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
    } cases[] = {{formats::status_request(), false}, {formats::watch_request(), true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        Client client(path);
        client.send(c.request + "\n");
        client.shutdown_write();
        const auto first = client.line(io);
        ASSERT_TRUE(first);
        EXPECT_FALSE(formats::reply_error(formats::read_reply(*first))) << *first;
        simulator->push_report(tuya::Json::parse(R"({"104":77})"));
        const auto next = client.line(io, 1s);
        EXPECT_EQ(next.has_value(), c.stays);
        if (next) {
            EXPECT_EQ(formats::read_report_line(formats::read_reply(*next)).dps["104"], 77);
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

}  // namespace
}  // namespace dustel::test
