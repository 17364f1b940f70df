#pragma once
// Waiting, with a bound, for the reply to one request. The wait ends as soon as the reply has
// come, and at once when the connection the request went out on ends: that connection can no
// longer bring it.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tuya/client/dispatch.hpp"
#include "tuya/codec/message.hpp"

namespace tuya {

struct ReplyOutcome {
    enum class Kind {
        /// The reply came, with no return code or 0.
        replied,
        /// The reply came with a return code other than 0: the device would not do it.
        refused,
        /// The connection the request went out on ended first.
        connection_ended,
        /// No reply within the limit.
        timed_out,
        /// cancel() was called, or the coroutine awaiting the reply was cancelled.
        cancelled,
    };
    Kind kind = Kind::timed_out;
    /// The reply, for `replied` and `refused`.
    std::optional<Message> reply;
    /// The reply's return code, for `refused`.
    std::uint32_t return_code = 0;
    /// Why the connection ended, for `connection_ended`.
    std::string reason;
};

class ReplyWait : public std::enable_shared_from_this<ReplyWait> {
  public:
    static std::shared_ptr<ReplyWait> create(const asio::any_io_executor& executor);
    explicit ReplyWait(const asio::any_io_executor& executor);

    /// The callback to send the request with. It keeps this object alive, so a reply that comes
    /// after the wait has given up finds it still there.
    ReplyCallback callback();
    /// Waits for the reply for up to `limit`; a cancellation of the awaiting coroutine ends it
    /// as `cancelled`, without throwing. Call it right after the request went out through
    /// `device`, with no wait in between: the connection the device is on then is the one the
    /// request went out on. A device that is not connected by then has lost it already.
    asio::awaitable<ReplyOutcome> wait(std::chrono::milliseconds limit,
                                       std::shared_ptr<const TuyaDevice> device);
    /// Ends the wait at once, as `cancelled`; one that starts after this ends at once too.
    void cancel();

  private:
    asio::steady_timer timer_;
    std::optional<Message> reply_;
    std::optional<std::string> ended_;
    bool cancelled_ = false;
};

}  // namespace tuya
