/*
 * Passes the device's events on to the service's handlers and turns a request answered by callback
 * into a reply that can be awaited. State holds the device and weak references to the running
 * waits. async_request enters its wait there before sending, and cancel_waits, which the
 * destructor also runs, ends those still alive. A running request shares ownership of State, so it
 * can finish after the hooks are gone.
 */
#include "service/device_hooks.hpp"

#include <memory>
#include <vector>

#include "tuya/client/device_events.hpp"
#include "tuya/client/reply_wait.hpp"
#include "tuya/codec/payloads.hpp"

namespace dustel::service {

struct DeviceHooks::State {
    std::shared_ptr<tuya::TuyaDevice> device;
    // Weak, so that this list does not keep a wait alive once its request has ended.
    std::vector<std::weak_ptr<tuya::ReplyWait>> waits{};

    const tuya::Json* data_points(const tuya::Message& message) const {
        return tuya::reported_data_points(message.payload, device->version() >= tuya::VERSION_3_4);
    }
};

DeviceHooks::DeviceHooks(std::shared_ptr<tuya::TuyaDevice> device)
    : state_(std::make_shared<State>(State{std::move(device)})) {}

DeviceHooks::~DeviceHooks() {
    cancel_waits();
}

tuya::Subscription DeviceHooks::on_report(ReportHandler handler) {
    return state_->device->on_report(
        [handler = std::move(handler)](const tuya::ReportEvent& report) {
            handler(report.time, report.dps, report.command != tuya::Message::GRATUITOUS_UPDATE);
        });
}

tuya::Subscription DeviceHooks::on_link(LinkHandler handler) {
    // Up once the vacuum has answered as itself, down when such a link ends: a connection it
    // never answered on (one it closed at once, busy with another client) is no change.
    auto shared = std::make_shared<LinkHandler>(std::move(handler));
    // Both subscriptions call the same handler object, so state it keeps is shared between up and
    // down.
    auto up = state_->device->on_answered([shared](const std::uint64_t&) { (*shared)(true, {}); });
    auto down = state_->device->on_link([shared](const tuya::LinkEvent& link) {
        if (!link.connected && link.answered) (*shared)(false, link.reason);
    });
    // The handles sit in shared pointers so that the lambda can be copied even if they cannot.
    // Resetting the one returned handle ends both subscriptions.
    return tuya::Subscription([up = std::make_shared<tuya::Subscription>(std::move(up)),
                               down = std::make_shared<tuya::Subscription>(std::move(down))] {
        up->reset();
        down->reset();
    });
}

asio::awaitable<Reply> DeviceHooks::async_request(Send send, std::chrono::milliseconds limit,
                                                  std::function<void()> sent) {
    // The state, not this object, is held across the waits: the hooks may go meanwhile.
    const auto state = state_;
    const auto wait = tuya::ReplyWait::create(state->device->executor());
    // Clearing out ended waits at each request keeps the list from growing with every request
    // made.
    std::erase_if(state->waits, [](const auto& w) { return w.expired(); });
    state->waits.push_back(wait);
    tuya::ReplyCallback callback = wait->callback();
    // When the send throws, the coroutine ends here: `sent` does not run and no Reply is returned.
    co_await send(std::move(callback));
    if (sent) sent();
    const tuya::ReplyOutcome outcome = co_await wait->wait(limit, state->device);
    Reply reply;
    using Kind = tuya::ReplyOutcome::Kind;
    switch (outcome.kind) {
        // A refusal is an answer too, so its message is kept for the caller to read the return
        // code.
        case Kind::replied:
        case Kind::refused:
            reply.message = outcome.reply;
            if (const tuya::Json* dps = state->data_points(*reply.message))
                reply.data_points = *dps;
            break;
        case Kind::connection_ended:
            reply.link_ended = true;
            break;
        case Kind::cancelled:
            reply.cancelled = true;
            break;
        // A timeout leaves Reply at its defaults; no message and neither flag set is how the
        // caller recognises it.
        case Kind::timed_out:
            break;
    }
    co_return reply;
}

void DeviceHooks::cancel_waits() {
    // Walks a copy, so that a change to the list during cancel() does not upset the loop.
    for (const auto& weak : std::vector(state_->waits))
        if (const auto wait = weak.lock()) wait->cancel();
    state_->waits.clear();
}

}  // namespace dustel::service
