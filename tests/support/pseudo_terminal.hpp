#pragma once
// A program run on a pseudo-terminal of its own, as a user at a terminal runs it, and the lines
// a terminal shows of what it wrote there. Every wait is bounded.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dustel::test {

struct TerminalRun {
    /// The exit status, or nothing when the program was still running at the limit.
    std::optional<int> status;
    /// Everything it wrote to the terminal, standard output and error alike, as written.
    std::string output;
};

/// What a user types once the program has written `prompt` (after the prompts answered before).
struct TerminalAnswer {
    std::string prompt;
    std::string typed;
};

/// Runs `argv` (a path and its arguments) with standard input, output and error on a new
/// pseudo-terminal, and reads what it writes there until it exits or `limit` passes, typing
/// each of `answers` in turn when its prompt has been written.
inline TerminalRun run_on_terminal(std::vector<std::string> argv,
                                   std::chrono::milliseconds limit = std::chrono::seconds(10),
                                   std::vector<TerminalAnswer> answers = {}) {
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) return {};
    if (pid == 0) {
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    TerminalRun run;
    std::size_t answered = 0;
    std::size_t searched = 0;  // where the next prompt is looked for
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Read until the program's side of the terminal is closed (EIO), which is after its last
    // output.
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd fd{master, POLLIN, 0};
        if (::poll(&fd, 1, 20) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n > 0) {
            run.output.append(buffer, static_cast<std::size_t>(n));
            while (answered < answers.size()) {
                const auto at = run.output.find(answers[answered].prompt, searched);
                if (at == std::string::npos) break;
                searched = at + answers[answered].prompt.size();
                const std::string& typed = answers[answered++].typed;
                if (::write(master, typed.data(), typed.size()) < 0) break;
            }
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        ::usleep(10'000);
    }
    if (!run.status) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    ::close(master);
    return run;
}

/// The lines a terminal shows once `output` is written to it: a carriage return goes back to
/// the start of the line, "\033[K" erases from there to the end of the line, a newline starts
/// the next one; anything else is written over what the line holds. The last line is the one
/// the cursor is on, empty after a final newline.
inline std::vector<std::string> screen_lines(std::string_view output) {
    std::vector<std::string> lines(1);
    std::size_t column = 0;
    for (std::size_t i = 0; i < output.size(); ++i) {
        std::string& line = lines.back();
        const char c = output[i];
        if (c == '\r') {
            column = 0;
        } else if (c == '\n') {
            lines.emplace_back();
            column = 0;
        } else if (output.substr(i).starts_with("\033[K")) {
            line.resize(std::min(line.size(), column));
            i += 2;
        } else {
            if (column < line.size()) {
                line[column] = c;
            } else {
                line.push_back(c);
            }
            ++column;
        }
    }
    return lines;
}

}  // namespace dustel::test
