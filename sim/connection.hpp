#pragma once
// One client's TCP connection from the device's side: frames read off the stream where the
// codec says they end, and what the device sends queued, each frame when it is due.
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "sim/device_session.hpp"
#include "sim/sim_log.hpp"

namespace dustel::sim {

using Clock = std::chrono::steady_clock;

/// A frame to send, its log line written when it leaves.
struct Outgoing {
    std::string bytes;
    Clock::time_point due;
    std::string log_line;
};

/// "127.0.0.1:40000" or "[::1]:40000", for the log; "?" when the socket has no peer.
std::string peer_text(const asio::ip::tcp::socket& socket);

class Connection {
  public:
    /// `suffix` ends the frames of the device's protocol version. `on_closed` is called once,
    /// when the socket is closed.
    Connection(std::size_t index, asio::ip::tcp::socket socket, std::string_view suffix, SimLog log,
               std::function<void(Connection&)> on_closed);

    /// 0 for the first connection the device accepted.
    std::size_t index() const { return index_; }
    /// "127.0.0.1:40000", for the log.
    const std::string& peer() const { return peer_; }

    /// Reads frames and hands each to `on_frame` until the stream ends, is cut off or the
    /// connection closes.
    asio::awaitable<void> read_loop(std::function<void(Connection&, std::string_view)> on_frame);
    /// Sends what is queued, each when due, until the connection closes; closes it once the
    /// queue is empty after begin_close().
    asio::awaitable<void> write_loop();

    /// After `frame`, as read last, failed to decode: its bytes after its first suffix are read
    /// again, cut at suffixes only. A length that lies (or garbage that looks like a header)
    /// then costs that one frame, not the ones it swallowed.
    void resync(std::string_view frame);

    /// Queues a frame behind the others; nothing once the peer stopped taking frames.
    void enqueue(Outgoing out);
    /// Queues bytes due now ahead of the frames a delay still holds back.
    void enqueue_ahead(Outgoing out);
    /// No more sends: closes once what is queued has been sent.
    void begin_close();
    /// Closes at once, dropping what is queued.
    void close_now();

    bool closing() const { return closing_; }
    /// The peer stopped taking frames; what it sent before is still read.
    bool write_failed() const { return write_failed_; }

    // The device's protocol state on this connection.
    /// Frames decoded so far.
    std::size_t frames = 0;
    /// 3.4 and up: the key agreement and the key in force.
    std::unique_ptr<DeviceSession> session;
    /// The device's own sequence counter, for replies when it does not echo the request's.
    std::uint32_t counter = 0;

  private:
    std::size_t index_;
    asio::ip::tcp::socket socket_;
    std::string peer_;
    std::string suffix_;
    SimLog log_;
    std::function<void(Connection&)> on_closed_;
    // The writer sleeps on it while nothing is due; sends cancel it.
    asio::steady_timer wake_;
    std::deque<Outgoing> queue_;
    std::string in_;
    // Where the search for the suffix may start, and how many leading bytes were put back by
    // resync() (cut at suffixes: trusting the lengths in them again could check the same bytes
    // once per header they hold).
    std::size_t searched_ = 0;
    std::size_t rescanned_ = 0;
    bool closing_ = false;
    bool write_failed_ = false;
    bool closed_ = false;
};

}  // namespace dustel::sim
