#pragma once
// Waiting, with a bound, for the reply to one request: the reply callback handed to the device
// ends the wait as soon as the reply has arrived.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "tuya/client/dispatch.hpp"
#include "tuya/codec/message.hpp"

namespace dustel::front {

class ReplyWait : public std::enable_shared_from_this<ReplyWait> {
  public:
    static std::shared_ptr<ReplyWait> create(const asio::any_io_executor& executor);
    explicit ReplyWait(const asio::any_io_executor& executor);

    /// The callback to send the request with. It keeps this object alive, so a reply that comes
    /// after the wait has given up finds it still there.
    tuya::ReplyCallback callback();
    /// The reply, once it has come; nothing after `limit`, or once cancel() is called. With a
    /// `device`, also nothing once that device has lost its connection, which it looks at every
    /// `link_check`: a connection that has ended cannot bring the reply any more.
    asio::awaitable<std::optional<tuya::Message>> wait(
        std::chrono::milliseconds limit, std::shared_ptr<const tuya::TuyaDevice> device = nullptr,
        std::chrono::milliseconds link_check = std::chrono::milliseconds(250));
    /// Ends the wait at once, without a reply.
    void cancel();

  private:
    asio::steady_timer timer_;
    std::optional<tuya::Message> reply_;
    bool cancelled_ = false;
};

}  // namespace dustel::front
