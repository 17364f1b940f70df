#pragma once
// One-shot reply callbacks, and sending a message with one.
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "tuya/client/dispatch.hpp"
#include "tuya/codec/message.hpp"

namespace tuya {

/// Waits in the dispatch tables of its devices for the first frame with the request's command
/// and sequence number, then starts the callback once and leaves the table.
class Message::AsyncWrappedCallback final
    : public DispatchHandler,
      public std::enable_shared_from_this<Message::AsyncWrappedCallback> {
  public:
    AsyncWrappedCallback(Message request, ReplyCallback callback);

    /// `register` of the protocol; the word is reserved in C++.
    void register_(TuyaDevice& device);
    void unregister(TuyaDevice& device);

    asio::awaitable<void> operator()(Message response, std::shared_ptr<TuyaDevice> device) override;
    bool ends_with_connection(std::uint64_t generation) const override;
    bool sent_before(std::chrono::steady_clock::time_point time) const override;
    std::optional<std::uint32_t> awaited_sequence() const override { return request.sequence; }
    void adopt() override { adopted_ = true; }

    Message request;
    ReplyCallback callback;
    std::vector<std::weak_ptr<TuyaDevice>> devices;
    /// The connection the request went out on, once it has.
    std::optional<std::uint64_t> connection;
    /// When the request went out, once it has.
    std::optional<std::chrono::steady_clock::time_point> sent_at;

  private:
    bool adopted_ = false;
};

/// Registers a reply callback for `message` when one is given, then sends the message through
/// `device`. A send that fails (its connect failed) takes the callback out again: no reply can
/// come for a request that never left.
asio::awaitable<void> async_send(Message message, std::shared_ptr<TuyaDevice> device,
                                 ReplyCallback callback = {});

}  // namespace tuya
