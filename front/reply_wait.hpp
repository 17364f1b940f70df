#pragma once
// The front ends' form of tuya::ReplyWait, until they take its outcome themselves: the reply
// (accepted or refused) or nothing.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "tuya/client/reply_wait.hpp"

namespace dustel::front {

class ReplyWait {
  public:
    static std::shared_ptr<ReplyWait> create(const asio::any_io_executor& executor);
    explicit ReplyWait(const asio::any_io_executor& executor);

    /// The callback to send the request with.
    tuya::ReplyCallback callback() { return wait_->callback(); }
    /// The reply, once it has come; nothing after `limit`, once cancel() is called, or, with a
    /// `device`, once the connection the request went out on has ended. `link_check` is no
    /// longer used: the device tells when its connection ends.
    asio::awaitable<std::optional<tuya::Message>> wait(
        std::chrono::milliseconds limit, std::shared_ptr<const tuya::TuyaDevice> device = nullptr,
        std::chrono::milliseconds link_check = std::chrono::milliseconds(250));
    /// Ends the wait at once, without a reply.
    void cancel() { wait_->cancel(); }

  private:
    std::shared_ptr<tuya::ReplyWait> wait_;
};

}  // namespace dustel::front
