#pragma once
// A program started by a test, with its standard output and error captured. Every wait is
// bounded; the destructor kills and reaps what is still running.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace dustel::test {

/// How a program is started besides its arguments.
struct SpawnOptions {
    /// Its whole environment, "NAME=value" each; nothing for the test's own.
    std::optional<std::vector<std::string>> environment{};
    /// Standard input from /dev/null instead of the test's own, which may be a terminal.
    bool no_input = false;
};

class ChildProcess {
  public:
    explicit ChildProcess(std::vector<std::string> argv, SpawnOptions spawn = {}) {
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        if (spawn.no_input) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        std::vector<char*> args;
        for (auto& arg : argv) args.push_back(arg.data());
        args.push_back(nullptr);
        std::vector<char*> variables;
        if (spawn.environment) {
            for (auto& variable : *spawn.environment) variables.push_back(variable.data());
            variables.push_back(nullptr);
        }
        const int failed = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(),
                                         spawn.environment ? variables.data() : environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        out_fd_ = out[0];
        err_fd_ = err[0];
        if (failed != 0) throw std::runtime_error("cannot start " + argv[0]);
    }
    ~ChildProcess() {
        if (!status_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        ::close(out_fd_);
        ::close(err_fd_);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int number) { ::kill(pid_, number); }

    /// Reads the output of this program and of `others` until `done` holds (true) or
    /// `limit` passes (false).
    bool wait_for(const std::function<bool()>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(10),
                  std::initializer_list<ChildProcess*> others = {}) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            read_some(10);
            for (ChildProcess* other : others) other->read_some(0);
        }
        return true;
    }

    /// The exit status once the program has ended (128 + signal when a signal ended it), or
    /// nothing after `limit`.
    std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        wait_for([&] { return status_.has_value() && !more_output_; }, limit);
        return status_;
    }

    /// Reads what output is there, waiting at most `timeout_ms` for some.
    void read_some(int timeout_ms) { poll_output(timeout_ms); }

    bool out_contains(std::string_view text) const { return out_.find(text) != std::string::npos; }
    bool err_contains(std::string_view text) const { return err_.find(text) != std::string::npos; }
    /// How often `text` stands in the output read so far.
    std::size_t out_count(std::string_view text) const { return occurrences(out_, text); }
    std::size_t err_count(std::string_view text) const { return occurrences(err_, text); }
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

  private:
    static std::size_t occurrences(std::string_view output, std::string_view text) {
        std::size_t n = 0;
        for (auto at = output.find(text); at != std::string_view::npos;
             at = output.find(text, at + 1))
            ++n;
        return n;
    }

    void poll_output(int timeout_ms) {
        // A program that writes and ends within the poll below has its output still in the
        // pipes: the end counts only from the round after it was seen.
        const bool ended_before = status_.has_value();
        pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
        const int ready = ::poll(fds, 2, timeout_ms);
        bool got = false;
        if (ready > 0) {
            char buffer[65536];
            for (int i = 0; i < 2; ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
                const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
                if (n > 0) {
                    (i == 0 ? out_ : err_).append(buffer, static_cast<std::size_t>(n));
                    got = true;
                }
            }
        }
        if (!status_) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_)
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        more_output_ = got || !ended_before;
    }

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_;
    std::string err_;
    std::optional<int> status_;
    bool more_output_ = true;
};

}  // namespace dustel::test
