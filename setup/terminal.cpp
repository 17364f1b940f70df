#include "setup/terminal.hpp"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "tuya/codec/crypto.hpp"

namespace dustel::setup {
namespace {

// A line longer than any answer or secret is cut here; the rest is read and dropped.
constexpr std::size_t LINE_LIMIT = 1024;

// Byte by byte from the descriptor: no buffer of the C library keeps a copy of the secret.
std::optional<std::string> read_line() {
    std::string line;
    for (;;) {
        char c = 0;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (line.empty()) return std::nullopt;
            return line;
        }
        if (c == '\n') return line;
        if (line.size() < LINE_LIMIT) line += c;
    }
}

void prompt_on_terminal(std::string_view prompt) {
    std::fwrite(prompt.data(), 1, prompt.size(), stderr);
    std::fflush(stderr);
}

termios saved_mode;

// A stop while the echo is off would leave the user's shell without it.
extern "C" void restore_and_end(int signal) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_mode);
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

}  // namespace

bool on_terminal() {
    return ::isatty(STDIN_FILENO) == 1;
}

std::optional<std::string> ask_line(std::string_view prompt) {
    prompt_on_terminal(prompt);
    return read_line();
}

std::optional<std::string> ask_hidden(std::string_view prompt) {
    if (::tcgetattr(STDIN_FILENO, &saved_mode) != 0) return ask_line(prompt);
    termios quiet = saved_mode;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // The newline still shows, so that what follows starts on a line of its own.
    quiet.c_lflag |= ECHONL;
    struct sigaction restore {};
    restore.sa_handler = restore_and_end;
    sigemptyset(&restore.sa_mask);
    struct sigaction before[3];
    const int signals[3] = {SIGINT, SIGTERM, SIGHUP};
    for (int i = 0; i < 3; ++i) ::sigaction(signals[i], &restore, &before[i]);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    prompt_on_terminal(prompt);
    auto line = read_line();
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_mode);
    for (int i = 0; i < 3; ++i) ::sigaction(signals[i], &before[i], nullptr);
    return line;
}

}  // namespace dustel::setup
