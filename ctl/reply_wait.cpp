#include "ctl/reply_wait.hpp"

#include "tuya/client/use_tuple.hpp"

namespace dustel::ctl {

std::shared_ptr<ReplyWait> ReplyWait::create(const asio::any_io_executor& executor) {
    return std::make_shared<ReplyWait>(executor);
}

ReplyWait::ReplyWait(const asio::any_io_executor& executor) : timer_(executor) {}

tuya::ReplyCallback ReplyWait::callback() {
    return [self = shared_from_this()](tuya::Message reply,
                                       std::shared_ptr<tuya::TuyaDevice>) -> asio::awaitable<void> {
        if (!self->reply_) self->reply_ = std::move(reply);
        self->timer_.cancel();
        co_return;
    };
}

asio::awaitable<std::optional<tuya::Message>> ReplyWait::wait(std::chrono::milliseconds limit) {
    // A cancel that came before the timer was armed would be lost: the state is looked at first.
    if (!reply_ && !cancelled_) {
        timer_.expires_after(limit);
        co_await timer_.async_wait(tuya::use_tuple);
    }
    co_return reply_;
}

void ReplyWait::cancel() {
    cancelled_ = true;
    timer_.cancel();
}

}  // namespace dustel::ctl
