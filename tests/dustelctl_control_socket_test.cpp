// dustelctl facing whatever answers at a control socket's path: it sends nothing to a socket
// that another user could have put there, and says why.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ctl/run.hpp"
#include "formats/socket_path.hpp"
#include "support/loop_helpers.hpp"
#include "support/temporary_directory.hpp"
#include "support/test_vectors.hpp"

namespace dustel::test {
namespace {

using namespace std::chrono_literals;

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
        const sockaddr_un address = formats::socket_address(path);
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
    TemporaryDirectory directory{"dustel-control", OTHERS_MAY_ENTER};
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
                           program::Target{std::string(DEVICE_ID), "127.0.17.2", std::string(KEY)},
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

}  // namespace
}  // namespace dustel::test
