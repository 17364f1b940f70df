#include "tuya/client/tcp_connect.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <asio/steady_timer.hpp>
#include <cerrno>
#include <exception>
#include <memory>
#include <string>
#include <system_error>

#include "tuya/client/use_tuple.hpp"
#include "tuya/codec/errors.hpp"
#include "tuya/codec/log.hpp"

namespace tuya {
namespace {

// A lookup that holds the loop longer than this is worth a word in the log.
constexpr std::chrono::milliseconds SLOW_LOOKUP{500};

class ResolverCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "getaddrinfo"; }
    std::string message(int code) const override { return gai_strerror(code); }
};

const std::error_category& resolver_category() {
    static const ResolverCategory category;
    return category;
}

asio::ip::address_v4 looked_up(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int code = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (code == EAI_SYSTEM) throw std::system_error(errno, std::system_category());
    if (code != 0) throw std::system_error(code, resolver_category());
    const auto* address = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    const asio::ip::address_v4 result(ntohl(address->sin_addr.s_addr));
    ::freeaddrinfo(found);
    return result;
}

// What the timer and the connect share: the timer must not touch the socket once the connect
// has ended, however the two completions are ordered on the loop.
struct Attempt {
    bool ended = false;
    bool timed_out = false;
};

}  // namespace

asio::ip::tcp::endpoint tcp_endpoint(const std::string& host, std::uint16_t port) {
    // Most addresses are numeric (an announced one, or one written down): they need no
    // resolver, and so no wait.
    in_addr numeric{};
    if (::inet_pton(AF_INET, host.c_str(), &numeric) == 1)
        return {asio::ip::address_v4(ntohl(numeric.s_addr)), port};
    // A name is looked up as every other program of the machine does (hosts file, DNS, mDNS),
    // on the loop: an asynchronous lookup would need a thread of its own, and a name on the
    // home network is answered in milliseconds.
    const auto began = std::chrono::steady_clock::now();
    const asio::ip::address_v4 address = looked_up(host);
    const auto held = std::chrono::steady_clock::now() - began;
    if (held > SLOW_LOOKUP) {
        log::warning("Looking up {} held everything else for {} ms; a numeric address does not",
                     host, std::chrono::duration_cast<std::chrono::milliseconds>(held).count());
    }
    return {address, port};
}

asio::awaitable<void> async_tcp_connect(asio::ip::tcp::socket& socket, const std::string& host,
                                        std::uint16_t port, std::chrono::milliseconds timeout) {
    const asio::ip::tcp::endpoint endpoint = tcp_endpoint(host, port);
    socket.open(asio::ip::tcp::v4());
    // Frames are small and often follow each other unanswered (a session key's last step, then
    // the status query): held back for the peer's delayed acknowledgement, each would wait tens
    // of milliseconds.
    std::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);

    const auto attempt = std::make_shared<Attempt>();
    asio::steady_timer timer(socket.get_executor(), timeout);
    timer.async_wait([attempt, &socket](std::error_code error) {
        if (error || attempt->ended) return;
        attempt->timed_out = true;
        std::error_code unused;
        socket.cancel(unused);
    });
    const auto [error] = co_await socket.async_connect(endpoint, use_tuple);
    attempt->ended = true;
    timer.cancel();
    if (!error) co_return;
    if (attempt->timed_out) {
        try {
            throw std::system_error(ETIMEDOUT, std::system_category());
        } catch (...) {
            std::throw_with_nested(ConnectionTimeoutException("Connection timed out"));
        }
    }
    // A stop is Asio's abort; anything else the platform's error, as the resolver's are.
    if (error == asio::error::operation_aborted) throw std::system_error(error);
    throw std::system_error(error.value(), std::system_category());
}

}  // namespace tuya
