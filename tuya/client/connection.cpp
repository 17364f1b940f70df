#include "tuya/client/connection.hpp"

#include <algorithm>
#include <asio/buffer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <vector>

#include "tuya/client/background.hpp"
#include "tuya/client/use_tuple.hpp"

namespace tuya {
namespace {

// The smallest read into the receive buffer, as a read until a delimiter would make it.
constexpr std::size_t MIN_READ = 512;

}  // namespace

Connection::Connection(asio::ip::tcp::socket socket, std::uint64_t generation,
                       std::chrono::milliseconds flush_timeout, std::string_view suffix)
    : socket_(std::move(socket)),
      suffix_(suffix),
      wake_(socket_.get_executor(), asio::steady_timer::time_point::max()),
      deadline_(socket_.get_executor()),
      closed_signal_(socket_.get_executor(), asio::steady_timer::time_point::max()),
      generation_(generation),
      flush_timeout_(flush_timeout) {}

void Connection::start() {
    spawn(socket_.get_executor(), write_loop());
}

void Connection::send(std::string frame) {
    if (closing_ || closed_) return;
    queue_.push_back(std::move(frame));
    wake_.cancel();
}

void Connection::close() {
    if (closing_ || closed_) return;
    closing_ = true;
    wake_.cancel();
    deadline_.expires_after(flush_timeout_);
    deadline_.async_wait([self = shared_from_this()](std::error_code ec) {
        // The flush took too long: closing the socket aborts the write in progress.
        if (!ec && !self->closed_) self->finish();
    });
}

asio::awaitable<void> Connection::async_wait_closed() {
    auto self = shared_from_this();
    while (!closed_) co_await closed_signal_.async_wait(use_tuple);
}

asio::awaitable<std::pair<std::error_code, std::string>> Connection::async_read_frame() {
    auto self = shared_from_this();
    while (true) {
        // Bytes put back after a frame that failed its check are cut at suffixes only: trusting
        // the lengths in them again could check the same bytes once per header they hold.
        const FrameEnd found = rescanned_ > 0 ? first_suffix_end(input_, suffix_, searched_)
                                              : find_frame_end(input_, suffix_, searched_);
        if (found.end != 0) {
            std::string frame = input_.substr(0, found.end);
            input_.erase(0, found.end);
            searched_ = 0;
            rescanned_ = rescanned_ > found.end ? rescanned_ - found.end : 0;
            co_return std::pair{std::error_code(), std::move(frame)};
        }
        searched_ = found.searched;
        if (input_.size() >= MAX_FRAME)
            co_return std::pair{std::error_code(asio::error::not_found), std::string()};
        // As much as the buffer holds already, at least a small read, never past the bound.
        const std::size_t held = input_.size();
        const std::size_t room =
            std::min(std::max(MIN_READ, input_.capacity() - held), MAX_FRAME - held);
        input_.resize(held + room);
        const auto [ec, size] =
            co_await socket_.async_read_some(asio::buffer(input_.data() + held, room), use_tuple);
        input_.resize(held + size);
        // A failed write closes the socket, and the read then fails with a less telling error.
        if (ec) co_return std::pair{write_error_ ? write_error_ : ec, std::string()};
    }
}

void Connection::resync(std::string_view frame) {
    const std::size_t first = frame.find(suffix_);
    if (first == std::string_view::npos || first + suffix_.size() >= frame.size()) return;
    const std::string_view rest = frame.substr(first + suffix_.size());
    input_.insert(0, rest);
    searched_ = 0;
    rescanned_ += rest.size();
}

void Connection::cancel_read() {
    // Cancels the writer's wait too; only a connection that is being given up is cancelled.
    std::error_code ignored;
    socket_.cancel(ignored);
}

asio::awaitable<void> Connection::write_loop() {
    auto self = shared_from_this();
    std::vector<std::string> batch;
    std::vector<asio::const_buffer> buffers;
    while (!closed_) {
        if (queue_.empty()) {
            if (closing_) break;
            wake_.expires_at(asio::steady_timer::time_point::max());
            co_await wake_.async_wait(use_tuple);
            continue;
        }
        // Everything queued goes out in one write, in queue order.
        batch.assign(std::make_move_iterator(queue_.begin()),
                     std::make_move_iterator(queue_.end()));
        queue_.clear();
        buffers.clear();
        for (const auto& frame : batch) buffers.push_back(asio::buffer(frame));
        const auto [ec, written] = co_await asio::async_write(socket_, buffers, use_tuple);
        (void)written;
        if (ec) {
            if (!closed_) write_error_ = ec;
            break;
        }
    }
    finish();
}

void Connection::finish() {
    if (closed_) return;
    closed_ = true;
    queue_.clear();
    std::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    wake_.cancel();
    deadline_.cancel();
    closed_signal_.cancel();
}

}  // namespace tuya
