#pragma once
// Handlers of received frames, listed per command code in a device's dispatch table. Each
// handler of a frame's command runs as a task of its own.
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "tuya/codec/message.hpp"

namespace tuya {

class TuyaDevice;

/// A reply callback: runs once, as a task of its own, for the reply to one request.
using ReplyCallback =
    std::function<asio::awaitable<void>(Message message, std::shared_ptr<TuyaDevice> device)>;

class DispatchHandler {
  public:
    virtual ~DispatchHandler() = default;
    virtual asio::awaitable<void> operator()(Message message,
                                             std::shared_ptr<TuyaDevice> device) = 0;
    /// True for a reply callback whose request went out on connection `generation` or an
    /// earlier one: once that connection has ended, its reply can no longer arrive.
    virtual bool ends_with_connection(std::uint64_t generation) const {
        (void)generation;
        return false;
    }
    /// A reply callback's request sequence number; nothing for the device's own handlers.
    virtual std::optional<std::uint32_t> awaited_sequence() const { return std::nullopt; }
    /// Makes a reply callback take the next frame it is given as its reply, whatever its
    /// sequence number.
    virtual void adopt() {}
    /// True for a reply callback whose request went out before `time`.
    virtual bool sent_before(std::chrono::steady_clock::time_point time) const {
        (void)time;
        return false;
    }
};

}  // namespace tuya
