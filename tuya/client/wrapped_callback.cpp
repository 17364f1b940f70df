/*
 * Sends a request and runs a callback for its reply. async_send puts a wrapper in the device's
 * dispatch table before sending; a frame with the request's sequence number makes the wrapper
 * start the callback as a separate task and take itself off the table. A send that throws takes it
 * off too, while one that succeeds stamps it with the connection and time that
 * ends_with_connection and sent_before test.
 */
#include "tuya/client/wrapped_callback.hpp"

#include <algorithm>

#include "tuya/client/background.hpp"
#include "tuya/client/device.hpp"

namespace tuya {
namespace {

// The callback is copied into the task, which may outlive this wrapper.
asio::awaitable<void> run_callback(ReplyCallback callback, Message response,
                                   std::shared_ptr<TuyaDevice> device) {
    co_await callback(std::move(response), std::move(device));
}

}  // namespace

Message::AsyncWrappedCallback::AsyncWrappedCallback(Message request, ReplyCallback callback)
    : request(std::move(request)), callback(std::move(callback)) {}

void Message::AsyncWrappedCallback::register_(TuyaDevice& device) {
    devices.push_back(device.weak_from_this());
    device.add_handler(request.command, shared_from_this());
}

void Message::AsyncWrappedCallback::unregister(TuyaDevice& device) {
    const auto self = device.weak_from_this();
    // Compared by control block, which needs no lock and still matches a device whose last
    // shared_ptr is gone.
    const auto it = std::find_if(devices.begin(), devices.end(), [&](const auto& known) {
        return !known.owner_before(self) && !self.owner_before(known);
    });
    if (it != devices.end()) devices.erase(it);
    device.remove_handler(request.command, this);
}

asio::awaitable<void> Message::AsyncWrappedCallback::operator()(
    Message response, std::shared_ptr<TuyaDevice> device) {
    if (response.sequence != request.sequence && !adopted_) co_return;
    // The table may hold the last reference to this wrapper, and unregister below drops it while
    // this coroutine still runs.
    auto keep_alive = shared_from_this();
    if (callback) spawn(device->executor(), run_callback(callback, std::move(response), device));
    unregister(*device);
}

// False until the send has finished, as no connection is noted yet. A request sent on connection 3
// ends with 3 or a later one, not with 2.
bool Message::AsyncWrappedCallback::ends_with_connection(std::uint64_t generation) const {
    return connection && *connection <= generation;
}

bool Message::AsyncWrappedCallback::sent_before(std::chrono::steady_clock::time_point time) const {
    return sent_at && *sent_at < time;
}

asio::awaitable<void> async_send(Message message, std::shared_ptr<TuyaDevice> device,
                                 ReplyCallback callback) {
    std::shared_ptr<Message::AsyncWrappedCallback> wrapper;
    if (callback) {
        wrapper = std::make_shared<Message::AsyncWrappedCallback>(message, std::move(callback));
        wrapper->register_(*device);
    }
    try {
        co_await device->_async_send(std::move(message));
    } catch (...) {
        if (wrapper) wrapper->unregister(*device);
        throw;
    }
    // No wait point since the frame was queued: no reply can have come before this.
    if (wrapper) {
        wrapper->connection = device->connection_generation();
        wrapper->sent_at = std::chrono::steady_clock::now();
    }
}

}  // namespace tuya
