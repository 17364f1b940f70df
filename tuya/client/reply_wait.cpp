#include "tuya/client/reply_wait.hpp"

#include <asio/this_coro.hpp>

#include "tuya/client/device.hpp"
#include "tuya/client/use_tuple.hpp"

namespace tuya {

std::shared_ptr<ReplyWait> ReplyWait::create(const asio::any_io_executor& executor) {
    return std::make_shared<ReplyWait>(executor);
}

ReplyWait::ReplyWait(const asio::any_io_executor& executor) : timer_(executor) {}

ReplyCallback ReplyWait::callback() {
    return [self = shared_from_this()](Message reply,
                                       std::shared_ptr<TuyaDevice>) -> asio::awaitable<void> {
        if (!self->reply_) self->reply_ = std::move(reply);
        self->timer_.cancel();
        co_return;
    };
}

asio::awaitable<ReplyOutcome> ReplyWait::wait(std::chrono::milliseconds limit,
                                              std::shared_ptr<const TuyaDevice> device) {
    auto self = shared_from_this();
    // A reply that arrived before this wait began is taken even from a connection that ended
    // since.
    Subscription link;
    if (!reply_ && device) {
        if (!device->connected()) {
            ended_ = "not connected";
        } else {
            const std::uint64_t generation = device->connection_generation();
            link = device->on_link([this, generation](const LinkEvent& event) {
                if (event.connected || event.generation != generation || ended_) return;
                ended_ = event.reason;
                timer_.cancel();
            });
        }
    }
    timer_.expires_after(limit);
    // A cancel that came before the timer was armed would be lost: the state is looked at
    // before every wait.
    while (!reply_ && !cancelled_ && !ended_ &&
           asio::steady_timer::clock_type::now() < timer_.expiry()) {
        // The coroutine awaiting the reply was cancelled (its program is stopping): the wait
        // ends as cancel() ends it. A further co_await would throw, and the request, on its
        // way already, would look as if it had never been sent.
        const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) {
            cancelled_ = true;
            break;
        }
        co_await timer_.async_wait(use_tuple);
    }

    ReplyOutcome outcome;
    if (reply_) {
        outcome.reply = reply_;
        outcome.return_code = reply_->return_code.value_or(0);
        outcome.kind =
            outcome.return_code == 0 ? ReplyOutcome::Kind::replied : ReplyOutcome::Kind::refused;
    } else if (cancelled_) {
        outcome.kind = ReplyOutcome::Kind::cancelled;
    } else if (ended_) {
        outcome.kind = ReplyOutcome::Kind::connection_ended;
        outcome.reason = *ended_;
    } else {
        outcome.kind = ReplyOutcome::Kind::timed_out;
    }
    co_return outcome;
}

void ReplyWait::cancel() {
    cancelled_ = true;
    timer_.cancel();
}

}  // namespace tuya
