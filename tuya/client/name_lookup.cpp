#include "tuya/client/name_lookup.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/read.hpp>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <system_error>
#include <utility>

#include "tuya/client/use_tuple.hpp"

namespace tuya {
namespace {

class ResolverCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "getaddrinfo"; }
    std::string message(int code) const override { return gai_strerror(code); }
};

const std::error_category& resolver_category() {
    static const ResolverCategory category;
    return category;
}

// What the child writes: fewer bytes than a pipe takes in one piece, so it arrives whole.
struct Answer {
    std::int32_t code = 0;   // getaddrinfo's
    std::int32_t error = 0;  // errno, for EAI_SYSTEM
    std::uint32_t address = 0;
};

// Nothing of the parent's but the pipe: a socket that the parent closes must end for its peer
// then, not when the child does.
void close_all_but(int keep) {
    const auto below = static_cast<unsigned>(keep);
    const bool closed =
        (keep == 0 || ::close_range(0, below - 1, 0) == 0) && ::close_range(below + 1, ~0U, 0) == 0;
    if (closed) return;
    const long most = ::sysconf(_SC_OPEN_MAX);
    for (int fd = 0; fd < (most > 0 && most < 65536 ? most : 65536); ++fd)
        if (fd != keep) ::close(fd);
}

[[noreturn]] void look_up_in_child(const std::string& host, int out) {
    close_all_but(out);
    // The parent's handlers (its stop signals) are not this process's; its end is the parent's.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::signal(signal, SIG_DFL);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    Answer answer;
    answer.code = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    answer.error = errno;
    if (answer.code == 0) {
        answer.address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
        ::freeaddrinfo(found);
    }
    [[maybe_unused]] const auto written = ::write(out, &answer, sizeof answer);
    // No destructor or exit handler of the parent's runs here.
    ::_exit(0);
}

}  // namespace

std::optional<asio::ip::address_v4> numeric_address(const std::string& host) {
    in_addr numeric{};
    if (::inet_pton(AF_INET, host.c_str(), &numeric) != 1) return std::nullopt;
    return asio::ip::address_v4(ntohl(numeric.s_addr));
}

NameLookup::NameLookup(asio::any_io_executor executor) : answer_(std::move(executor)) {}

NameLookup::~NameLookup() {
    end_child();
}

asio::awaitable<asio::ip::address_v4> NameLookup::async_look_up(std::string host) {
    if (const auto numeric = numeric_address(host)) co_return *numeric;
    cancelled_ = false;
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) throw std::system_error(errno, std::system_category());
    const pid_t child = ::fork();
    if (child == 0) look_up_in_child(host, pipe[1]);
    const int fork_error = errno;
    ::close(pipe[1]);
    if (child < 0) {
        ::close(pipe[0]);
        throw std::system_error(fork_error, std::system_category());
    }
    child_ = child;
    answer_.assign(pipe[0]);

    Answer answer;
    const auto [error, size] =
        co_await asio::async_read(answer_, asio::buffer(&answer, sizeof answer), use_tuple);
    // Destroyed while it waited, this object has already ended the child.
    end_child();
    if (cancelled_ || error == asio::error::operation_aborted)
        throw std::system_error(asio::error::operation_aborted);
    if (error || size != sizeof answer)
        throw std::system_error(EIO, std::system_category(), "the name lookup gave no answer");
    if (answer.code == EAI_SYSTEM) throw std::system_error(answer.error, std::system_category());
    if (answer.code != 0) throw std::system_error(answer.code, resolver_category());
    co_return asio::ip::address_v4(ntohl(answer.address));
}

void NameLookup::cancel() {
    cancelled_ = true;
    end_child();
}

void NameLookup::end_child() {
    std::error_code ignored;
    answer_.close(ignored);
    if (child_ < 0) return;
    // It has written its answer and is ending, or is killed now: either way the wait is short.
    ::kill(child_, SIGKILL);
    while (::waitpid(child_, nullptr, 0) < 0 && errno == EINTR) {
    }
    child_ = -1;
}

}  // namespace tuya
