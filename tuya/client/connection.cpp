#include "tuya/client/connection.hpp"

#include <asio/buffer.hpp>
#include <asio/read_until.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <vector>

#include "tuya/client/background.hpp"
#include "tuya/client/use_tuple.hpp"
#include "tuya/codec/frame_end.hpp"

namespace tuya {

Connection::Connection(const asio::any_io_executor& executor, int descriptor,
                       std::uint64_t generation, std::chrono::milliseconds flush_timeout,
                       std::string_view suffix)
    : socket_(executor, asio::ip::tcp::v4(), descriptor),
      suffix_(suffix),
      wake_(executor, asio::steady_timer::time_point::max()),
      deadline_(executor),
      closed_signal_(executor, asio::steady_timer::time_point::max()),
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
    const auto [ec, size] = co_await asio::async_read_until(
        socket_, asio::dynamic_buffer(input_, MAX_FRAME), suffix_, use_tuple);
    // A failed write closes the socket, and the read then fails with a less telling error.
    if (ec) co_return std::pair{write_error_ ? write_error_ : ec, std::string()};
    const std::size_t end = frame_end(input_, size, suffix_);
    std::string frame = input_.substr(0, end);
    input_.erase(0, end);
    co_return std::pair{std::error_code(), std::move(frame)};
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
