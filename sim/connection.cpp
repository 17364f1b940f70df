/*
 * Cuts a TCP stream into frames for a callback and sends queued frames at their due times, in two
 * coroutines. read_loop() collects bytes in in_, while write_loop() alone writes to the socket and
 * sleeps on wake_, which the queueing and closing calls cancel to make it look again.
 * begin_close() only sets a flag and write_loop() closes once the queue is empty, so an orderly
 * close needs that loop running; close_now() does not wait. Nothing here locks, so all calls must
 * run on one thread or strand.
 */
#include "sim/connection.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "tuya/codec/frame_end.hpp"

namespace dustel::sim {
namespace {

using asio::ip::tcp;

// Read at least this much at a time, however little of a frame is missing.
constexpr std::size_t MIN_READ = 1024;

}  // namespace

std::string peer_text(const tcp::socket& socket) {
    std::error_code ec;
    const auto remote = socket.remote_endpoint(ec);
    if (ec) return "?";
    if (remote.address().is_v6())
        return fmt::format("[{}]:{}", remote.address().to_string(), remote.port());
    return fmt::format("{}:{}", remote.address().to_string(), remote.port());
}

// Members are initialised in the order the class declares them: socket_ must stay ahead of peer_
// and wake_, which both read it. The peer's text is kept because a closed socket can no longer
// give it.
Connection::Connection(std::size_t index, tcp::socket socket, std::string_view suffix, SimLog log,
                       std::function<void(Connection&)> on_closed)
    : index_(index),
      socket_(std::move(socket)),
      peer_(peer_text(socket_)),
      suffix_(suffix),
      log_(std::move(log)),
      on_closed_(std::move(on_closed)),
      wake_(socket_.get_executor()) {
    std::error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
}

asio::awaitable<void> Connection::read_loop(
    std::function<void(Connection&, std::string_view)> on_frame) {
    // A device reads a frame to the length its header states, with a buffer of bounded size.
    for (;;) {
        const tuya::FrameEnd found = rescanned_ > 0
                                         ? tuya::first_suffix_end(in_, suffix_, searched_)
                                         : tuya::find_frame_end(in_, suffix_, searched_);
        if (found.end != 0) {
            // Copied out and erased before the callback runs, because the callback may call
            // resync(), which puts bytes back at the front of in_.
            const std::string frame = in_.substr(0, found.end);
            in_.erase(0, found.end);
            searched_ = 0;
            // With 50 bytes put back, a frame ending at 30 leaves 20 to cut at suffixes; one
            // ending at 70 has run into new bytes and leaves 0.
            rescanned_ = rescanned_ > found.end ? rescanned_ - found.end : 0;
            on_frame(*this, frame);
            if (closing_ || closed_) co_return;
            continue;
        }
        searched_ = found.searched;
        if (in_.size() >= tuya::MAX_FRAME_SIZE) {
            log_(fmt::format("{} <- over-long frame: no suffix in {} bytes", peer_, in_.size()));
            begin_close();
            co_return;
        }
        const std::size_t held = in_.size();
        // The check above keeps held below the limit, so room is at least 1 and reading never
        // takes in_ past MAX_FRAME_SIZE.
        const std::size_t room = std::min(MIN_READ, tuya::MAX_FRAME_SIZE - held);
        in_.resize(held + room);
        std::error_code ec;
        // The read writes straight into in_, so nothing else may change that string while the
        // coroutine is suspended here.
        const std::size_t size = co_await socket_.async_read_some(
            asio::buffer(in_.data() + held, room), asio::redirect_error(asio::use_awaitable, ec));
        in_.resize(held + size);
        if (closed_ || closing_) co_return;
        if (ec) {
            if (ec == asio::error::eof && !in_.empty()) {
                log_(fmt::format("{} closed in the middle of a frame ({} bytes unread)", peer_,
                                 in_.size()));
            } else if (ec != asio::error::eof) {
                log_(fmt::format("{} read failed: {}", peer_, ec.message()));
            }
            // Replies already queued are still sent after the client has ended its side.
            begin_close();
            co_return;
        }
    }
}

asio::awaitable<void> Connection::write_loop() {
    while (!closed_) {
        std::error_code ec;
        if (queue_.empty()) {
            if (closing_) {
                close_now();
                co_return;
            }
            // No deadline: only a cancel ends this wait.
            wake_.expires_at(Clock::time_point::max());
            co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        // Only the front is checked, so a frame that is not yet due also holds back those behind
        // it.
        if (queue_.front().due > Clock::now()) {
            wake_.expires_at(queue_.front().due);
            co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        // Taken off the queue before the write, since close_now() may clear the queue while the
        // write is suspended and the bytes must outlive it.
        Outgoing next = std::move(queue_.front());
        queue_.pop_front();
        log_(next.log_line);
        co_await asio::async_write(socket_, asio::buffer(next.bytes),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (!closed_) log_(fmt::format("{} write failed: {}", peer_, ec.message()));
            // A client that closes right after its last commands has sent them all: like a
            // device, keep reading to the end of its stream, which closes the connection.
            write_failed_ = true;
            queue_.clear();
        }
    }
}

void Connection::resync(std::string_view frame) {
    // Nothing to read again when the frame's first suffix is its last bytes.
    const std::size_t after = tuya::first_suffix_end(frame, suffix_).end;
    // A frame that was itself cut at its first suffix ends here, so the same bytes are not put
    // back again and again. For a frame of 100 bytes whose first suffix ends at 40, the last 60 go
    // back.
    if (after == 0 || after >= frame.size()) return;
    in_.insert(0, frame.substr(after));
    searched_ = 0;
    rescanned_ += frame.size() - after;
}

void Connection::enqueue(Outgoing out) {
    if (write_failed_) return;
    queue_.push_back(std::move(out));
    // Harmless when the writer is busy sending: it checks the queue again before it sleeps.
    wake_.cancel();
}

void Connection::enqueue_ahead(Outgoing out) {
    // Goes before the first frame due later: with frames due at 5, 12 and 20, one due at 10 lands
    // between 5 and 12.
    const auto held = std::find_if(queue_.begin(), queue_.end(),
                                   [&](const Outgoing& queued) { return queued.due > out.due; });
    queue_.insert(held, std::move(out));
    wake_.cancel();
}

void Connection::begin_close() {
    if (closing_ || closed_) return;
    closing_ = true;
    wake_.cancel();
}

void Connection::close_now() {
    if (closed_) return;
    // Both flags are set before the callback, so a nested call returns at once. The callback must
    // not destroy the connection, which is still used for the log line below.
    closing_ = true;
    closed_ = true;
    std::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    wake_.cancel();
    queue_.clear();
    if (on_closed_) on_closed_(*this);
    log_(fmt::format("{} disconnected", peer_));
}

}  // namespace dustel::sim
