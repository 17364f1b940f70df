// dustel's control socket, served in-process to plain socket clients: the three requests, the
// bounds every client is held to, who may connect, and the socket file's life.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/control_server.hpp"
#include "dustel/dustel.hpp"
#include "front/control_protocol.hpp"
#include "front/socket_path.hpp"
#include "sim/simulator.hpp"
#include "support/child_process.hpp"
#include "support/log_capture.hpp"
#include "support/loop_helpers.hpp"
#include "support/loopback.hpp"
#include "support/sim_program.hpp"
#include "support/simulator_options.hpp"
#include "support/test_vectors.hpp"

namespace dustel::test {
namespace {

using namespace std::chrono_literals;
using cli::ControlLimits;
using cli::ControlServer;

/// A directory of the test's own, which other users may enter (the socket's mode is what keeps
/// them out, not the directory's), removed with everything in it.
class ScratchDirectory {
  public:
    ScratchDirectory() {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        path_ = std::filesystem::temp_directory_path() /
                ("dustel-control-" + std::string(test->name()) + "-" + std::to_string(::getpid()));
        std::filesystem::remove_all(path_);
        std::filesystem::create_directory(path_);
        ::chmod(path_.c_str(), 0755);
    }
    ~ScratchDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    std::string file(const std::string& name) const { return (path_ / name).string(); }

  private:
    std::filesystem::path path_;
};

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
        run_task(io, vacuum->async_connect());
        ASSERT_TRUE(run_until(io, [&] { return !vacuum->state().empty(); }));
    }
    void TearDown() override {
        server.reset();
        if (vacuum->connected()) run_task(io, vacuum->async_disconnect());
        simulator->stop();
        run_for(io, 10ms);
    }

    void open(ControlLimits limits = {}) {
        server = std::make_unique<ControlServer>(vacuum, limits);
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
    ScratchDirectory directory;
    const std::string path = directory.file("abc123.sock");
    std::unique_ptr<sim::Simulator> simulator;
    std::shared_ptr<Dustel> vacuum;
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
        ControlServer second(vacuum);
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
    ControlServer third(vacuum);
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
    EXPECT_EQ(front::reply_error(*reply), "dustel is not connected to the vacuum at the moment");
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
        const std::string path = directory.file(name + ".conf");
        std::ofstream(path) << "device_id = " << DEVICE_ID << "\nip = " << address
                            << "\nlocal_code = " << KEY << "\ncontrol_socket = " << socket << "\n";
        return path;
    }
    /// dustelctl to its end (bounded), with what it printed.
    static ChildProcess ctl(const std::string& file, std::vector<std::string> words) {
        std::vector<std::string> args{CTL, "-c", file};
        args.insert(args.end(), words.begin(), words.end());
        return ChildProcess(args);
    }

    ScratchDirectory directory;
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

}  // namespace
}  // namespace dustel::test
