#pragma once
// One client of dustel's control socket, and the only owner of its connection: requests read
// line by line, each bounded in size, in time and in number; replies and reports written in the
// order they were queued, through a queue of bounded size; the close, which flushes first within
// a bounded time. A request is handled to its end before the next one is read.
#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "control/control_limits.hpp"
#include "formats/control_protocol.hpp"

namespace dustel::control {

class ControlPeer : public std::enable_shared_from_this<ControlPeer> {
  public:
    /// Handles one request; the next one is read once it returns.
    using RequestHandler =
        std::function<asio::awaitable<void>(std::shared_ptr<ControlPeer>, formats::Request)>;
    /// Told once, when the connection has closed.
    using CloseHandler = std::function<void(const ControlPeer*)>;

    /// `served`: the ops the program serves beyond status, set and watch.
    ControlPeer(asio::local::stream_protocol::socket socket, const ControlLimits& limits,
                RequestHandler on_request, CloseHandler on_close,
                std::vector<std::string> served = {});
    ControlPeer(const ControlPeer&) = delete;
    ControlPeer& operator=(const ControlPeer&) = delete;

    /// Starts reading, writing and the idle watch; call once.
    void start();
    /// Queues a line (without its newline). A client that leaves more than the limit unread is
    /// closed at once instead.
    void send(std::string_view line);
    /// From now on the client only listens: it sends nothing more, and no idle limit holds.
    void watch();
    /// Sends {"error": `text`} and closes.
    void refuse(std::string_view text);
    /// Flushes what is queued, then closes. Idempotent.
    void close();
    /// Closes at once, dropping what is queued. Idempotent.
    void close_now();

    bool closed() const { return closed_; }

  private:
    asio::awaitable<void> read_loop();
    asio::awaitable<void> write_loop();
    asio::awaitable<void> idle_watch();

    asio::local::stream_protocol::socket socket_;
    const ControlLimits limits_;
    RequestHandler on_request_;
    CloseHandler on_close_;
    const std::vector<std::string> served_;
    std::string in_;
    std::deque<std::string> queue_;
    std::size_t queued_bytes_ = 0;
    asio::steady_timer wake_;      // the idle writer waits on it; a send or close cancels it
    asio::steady_timer idle_;      // expires when the client has taken too long for a request
    asio::steady_timer deadline_;  // bounds the flush of a close
    std::size_t requests_ = 0;
    bool watching_ = false;
    bool closing_ = false;
    bool closed_ = false;
};

}  // namespace dustel::control
