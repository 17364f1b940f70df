#include "front/reply_wait.hpp"

#include <algorithm>

#include "tuya/client/device.hpp"
#include "tuya/client/use_tuple.hpp"

namespace dustel::front {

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

asio::awaitable<std::optional<tuya::Message>> ReplyWait::wait(
    std::chrono::milliseconds limit, std::shared_ptr<const tuya::TuyaDevice> device,
    std::chrono::milliseconds link_check) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + limit;
    // A cancel that came before the timer was armed would be lost: the state is looked at
    // before every wait. The device tells nobody when its link ends (the reply callback is
    // dropped with it), so the wait looks at the link instead.
    while (!reply_ && !cancelled_) {
        const auto now = Clock::now();
        if (now >= deadline || (device && !device->connected())) break;
        timer_.expires_at(device ? std::min(deadline, now + link_check) : deadline);
        co_await timer_.async_wait(tuya::use_tuple);
    }
    co_return reply_;
}

void ReplyWait::cancel() {
    cancelled_ = true;
    timer_.cancel();
}

}  // namespace dustel::front
