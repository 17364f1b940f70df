/*
 * Wraps tuya::ReplyWait and reduces its outcome to the reply alone.
 */
#include "front/reply_wait.hpp"

namespace dustel::front {

std::shared_ptr<ReplyWait> ReplyWait::create(const asio::any_io_executor& executor) {
    return std::make_shared<ReplyWait>(executor);
}

ReplyWait::ReplyWait(const asio::any_io_executor& executor)
    : wait_(tuya::ReplyWait::create(executor)) {}

asio::awaitable<std::optional<tuya::Message>> ReplyWait::wait(
    std::chrono::milliseconds limit, std::shared_ptr<const tuya::TuyaDevice> device,
    std::chrono::milliseconds link_check) {
    (void)link_check;
    // An asio awaitable starts only when awaited, so this object must still exist then. The
    // caller's share of the device moves into the inner wait.
    auto outcome = co_await wait_->wait(limit, std::move(device));
    co_return std::move(outcome.reply);
}

}  // namespace dustel::front
