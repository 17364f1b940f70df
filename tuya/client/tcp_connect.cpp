#include "tuya/client/tcp_connect.hpp"

#include <asio/steady_timer.hpp>
#include <cerrno>
#include <exception>
#include <memory>
#include <system_error>

#include "tuya/client/use_tuple.hpp"
#include "tuya/codec/errors.hpp"

namespace tuya {
namespace {

// What the timer and the connect share: the timer must not touch the socket once the connect
// has ended, however the two completions are ordered on the loop.
struct Attempt {
    bool ended = false;
    bool timed_out = false;
};

}  // namespace

asio::awaitable<void> async_tcp_connect(asio::ip::tcp::socket& socket,
                                        asio::ip::tcp::endpoint endpoint,
                                        std::chrono::milliseconds timeout) {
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
    // A stop is Asio's abort; anything else the platform's error.
    if (error == asio::error::operation_aborted) throw std::system_error(error);
    throw std::system_error(error.value(), std::system_category());
}

}  // namespace tuya
