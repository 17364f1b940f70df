#pragma once
// One TCP connection of a device, and the only owner of its socket: the reading of whole frames
// out of the receive buffer, the write queue and the close. Frames are written in the order they
// were queued, never interleaved. Closing flushes the queue first, within a bounded time, so
// that a dead peer cannot hold a close open.
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "tuya/codec/frame_end.hpp"
#include "tuya/codec/frame_key.hpp"

namespace tuya {

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    /// Takes over a connected socket. Frames on it end with `suffix`.
    Connection(asio::ip::tcp::socket socket, std::uint64_t generation,
               std::chrono::milliseconds flush_timeout, std::string_view suffix);

    /// Starts the writer; call once, on a connection held by a shared_ptr.
    void start();
    /// Queues a frame and returns. A frame queued on a closing or failed connection is dropped.
    void send(std::string frame);
    /// Flushes what is queued, then closes. Idempotent.
    void close();
    /// Returns once the socket is closed (after a close() or a write failure).
    asio::awaitable<void> async_wait_closed();

    /// The next frame: as long as its header says when that is well-formed, else the bytes up
    /// to and including the next suffix (frame_end.hpp); at most MAX_FRAME bytes. Bytes after
    /// the frame stay for the next call. On failure, the error: end of stream (eof), MAX_FRAME
    /// bytes without a suffix (not_found), or the socket's error; a failed write is reported
    /// here as the connection's failure.
    asio::awaitable<std::pair<std::error_code, std::string>> async_read_frame();
    /// `frame`, the latest read, failed its check (CRC, HMAC or tag): it was garbage that looked
    /// like a header, and the bytes after its first suffix are read again, cut at suffixes.
    void resync(std::string_view frame);
    /// Makes a pending async_read_frame() return operation_aborted.
    void cancel_read();

    /// The longest frame read, suffix included: 65,536 bytes before the suffix.
    static constexpr std::size_t MAX_FRAME = MAX_FRAME_SIZE;

    std::uint64_t generation() const { return generation_; }
    bool closing() const { return closing_; }
    bool closed() const { return closed_; }

    /// 3.4 and up: the session key this connection agreed, nullptr before. It lives and dies
    /// with the connection: a new connection agrees a new one.
    const FrameKey* session_key() const { return session_key_.get(); }
    void set_session_key(crypto::ByteView key) { session_key_ = std::make_unique<FrameKey>(key); }

  private:
    asio::awaitable<void> write_loop();
    void finish();

    asio::ip::tcp::socket socket_;
    std::string_view suffix_;
    std::string input_;
    // The first bytes of input_ searched for the suffix in vain, and those put back by resync().
    std::size_t searched_ = 0;
    std::size_t rescanned_ = 0;
    std::deque<std::string> queue_;
    asio::steady_timer wake_;      // the idle writer waits on it; a send or close cancels it
    asio::steady_timer deadline_;  // bounds the flush of a close
    asio::steady_timer closed_signal_;
    std::uint64_t generation_;
    std::chrono::milliseconds flush_timeout_;
    bool closing_ = false;
    bool closed_ = false;
    std::error_code write_error_;
    std::unique_ptr<FrameKey> session_key_;
};

}  // namespace tuya
