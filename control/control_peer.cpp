#include "control/control_peer.hpp"

#include <asio/read_until.hpp>
#include <asio/write.hpp>

#include "tuya/client/background.hpp"
#include "tuya/client/use_tuple.hpp"
#include "tuya/codec/duration_text.hpp"
#include "tuya/codec/log.hpp"

namespace dustel::control {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

ControlPeer::ControlPeer(asio::local::stream_protocol::socket socket, const ControlLimits& limits,
                         RequestHandler on_request, CloseHandler on_close,
                         std::vector<std::string> served)
    : socket_(std::move(socket)),
      limits_(limits),
      on_request_(std::move(on_request)),
      on_close_(std::move(on_close)),
      served_(std::move(served)),
      wake_(socket_.get_executor()),
      idle_(socket_.get_executor()),
      deadline_(socket_.get_executor()) {}

void ControlPeer::start() {
    const auto executor = socket_.get_executor();
    auto self = shared_from_this();
    tuya::spawn(executor, self, read_loop());
    tuya::spawn(executor, self, write_loop());
    tuya::spawn(executor, self, idle_watch());
}

void ControlPeer::send(std::string_view line) {
    if (closing_) return;
    // One line always goes, however long: the bound is on what piles up behind it.
    if (!queue_.empty() && queued_bytes_ + line.size() + 1 > limits_.max_queued) {
        tuya::log::debug("Control client dropped: {} bytes unread", queued_bytes_);
        close_now();
        return;
    }
    std::string whole(line);
    whole += '\n';
    queued_bytes_ += whole.size();
    queue_.push_back(std::move(whole));
    wake_.cancel();
}

void ControlPeer::watch() {
    watching_ = true;
    idle_.expires_at(Clock::time_point::max());
}

void ControlPeer::refuse(std::string_view text) {
    tuya::log::debug("Control client refused: {}", text);
    send(formats::error_reply(text));
    close();
}

void ControlPeer::close() {
    if (closing_) return;
    closing_ = true;
    idle_.cancel();
    wake_.cancel();
    // A client that reads nothing cannot hold the close open.
    deadline_.expires_after(limits_.flush);
    deadline_.async_wait([weak = weak_from_this()](const std::error_code& ec) {
        if (ec) return;
        if (const auto self = weak.lock()) self->close_now();
    });
}

void ControlPeer::close_now() {
    if (closed_) return;
    closing_ = true;
    closed_ = true;
    std::error_code ignored;
    socket_.shutdown(asio::local::stream_protocol::socket::shutdown_both, ignored);
    socket_.close(ignored);
    queue_.clear();
    queued_bytes_ = 0;
    wake_.cancel();
    idle_.cancel();
    deadline_.cancel();
    if (on_close_) {
        // The handler may drop the last reference but this call's.
        const auto keep = shared_from_this();
        std::exchange(on_close_, nullptr)(this);
    }
}

asio::awaitable<void> ControlPeer::read_loop() {
    auto self = shared_from_this();
    for (;;) {
        if (!watching_) idle_.expires_after(limits_.idle);
        const auto [ec, size] = co_await asio::async_read_until(
            socket_, asio::dynamic_buffer(in_, limits_.max_line), '\n', tuya::use_tuple);
        if (closing_) co_return;
        if (ec == asio::error::not_found) {
            refuse("a request is at most " + std::to_string(limits_.max_line) +
                   " bytes, its newline included");
            co_return;
        }
        // A watcher that half-closes its end has said all it will say, and still listens: the
        // end of its input ends the reading only. A write that fails tells when it is gone.
        if (ec == asio::error::eof && watching_) co_return;
        if (ec) {
            // The client is done (or gone): what it asked for before still goes out.
            close();
            co_return;
        }
        // Handling a request is dustel's time, not the client's.
        idle_.expires_at(Clock::time_point::max());
        const std::string line = in_.substr(0, size - 1);
        in_.erase(0, size);
        if (watching_) {
            refuse("a watch takes no further requests");
            co_return;
        }
        if (++requests_ > limits_.max_requests) {
            refuse("at most " + std::to_string(limits_.max_requests) +
                   " requests on one connection; connect again");
            co_return;
        }
        formats::Request request;
        try {
            request = formats::parse_request(line, served_);
        } catch (const std::invalid_argument& e) {
            refuse(e.what());
            co_return;
        }
        co_await on_request_(self, std::move(request));
        if (closing_) co_return;
    }
}

asio::awaitable<void> ControlPeer::idle_watch() {
    // The read loop moves the expiry; each move cancels this wait, and it waits again.
    while (!closing_) {
        co_await idle_.async_wait(tuya::use_tuple);
        if (closing_) co_return;
        if (idle_.expiry() <= Clock::now()) {
            refuse("no complete request within " + tuya::duration_text(limits_.idle));
            co_return;
        }
    }
}

asio::awaitable<void> ControlPeer::write_loop() {
    while (!closed_) {
        if (queue_.empty()) {
            if (closing_) break;
            wake_.expires_at(Clock::time_point::max());
            co_await wake_.async_wait(tuya::use_tuple);
            continue;
        }
        // The line in flight is the writer's own: a close that clears the queue meanwhile
        // must not free what the write still reads.
        const std::string line = std::move(queue_.front());
        queue_.pop_front();
        const auto [ec, written] =
            co_await asio::async_write(socket_, asio::buffer(line), tuya::use_tuple);
        if (ec || closed_) break;
        queued_bytes_ -= line.size();
    }
    close_now();
}

}  // namespace dustel::control
