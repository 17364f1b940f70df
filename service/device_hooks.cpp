#include "service/device_hooks.hpp"

#include <asio/steady_timer.hpp>
#include <vector>

#include "front/reply_wait.hpp"
#include "tuya/client/background.hpp"
#include "tuya/client/use_tuple.hpp"
#include "tuya/codec/payloads.hpp"

namespace dustel::service {
namespace {

// Status replies (10, or 16 from 3.4 on) and reports (8): the frames that carry data points.
constexpr std::uint32_t REPORTED[] = {tuya::Message::GRATUITOUS_UPDATE, tuya::Message::GET_COMMAND,
                                      tuya::Message::GET_COMMAND_NEW};

}  // namespace

struct DeviceHooks::State : std::enable_shared_from_this<State> {
    State(std::shared_ptr<tuya::TuyaDevice> device, std::chrono::milliseconds link_check)
        : device(std::move(device)), link_check(link_check), link_timer(this->device->executor()) {}

    // Runs after the device's own state update for the same frame, which was listed first.
    class ReportHandler final : public tuya::DispatchHandler {
      public:
        explicit ReportHandler(std::weak_ptr<State> state) : state_(std::move(state)) {}
        asio::awaitable<void> operator()(tuya::Message message,
                                         std::shared_ptr<tuya::TuyaDevice>) override {
            if (const auto state = state_.lock()) state->report(message);
            co_return;
        }

      private:
        std::weak_ptr<State> state_;
    };

    std::shared_ptr<tuya::TuyaDevice> device;
    std::chrono::milliseconds link_check;
    Subscribers<std::chrono::system_clock::time_point, tuya::Json> reports{};
    Subscribers<bool, std::string> links{};
    std::shared_ptr<ReportHandler> handler;
    asio::steady_timer link_timer;
    bool watching_link = false;
    bool last_connected = false;
    std::uint64_t last_generation = 0;
    struct Pending {
        std::shared_ptr<front::ReplyWait> wait;
        bool cancelled = false;
    };
    std::vector<std::weak_ptr<Pending>> waits;

    const tuya::Json* data_points(const tuya::Message& message) const {
        return tuya::reported_data_points(message.payload, device->version() >= tuya::VERSION_3_4);
    }

    void report(const tuya::Message& message) {
        if (const tuya::Json* dps = data_points(message))
            reports.notify(std::chrono::system_clock::now(), *dps);
    }

    void listen_for_reports() {
        if (handler) return;
        handler = std::make_shared<ReportHandler>(weak_from_this());
        for (const auto command : REPORTED) device->add_handler(command, handler);
    }

    void stop_listening_for_reports() {
        if (!handler) return;
        for (const auto command : REPORTED) device->remove_handler(command, handler.get());
        handler.reset();
    }

    void watch_link() {
        if (watching_link) return;
        watching_link = true;
        last_connected = device->connected();
        last_generation = device->connection_generation();
        tuya::spawn(device->executor(), shared_from_this(), look_at_link());
    }

    // The device does not tell when its link ends, so this looks, for as long as anyone listens.
    // A link that came and went between two looks is told all the same: its connection's
    // generation is new.
    asio::awaitable<void> look_at_link() {
        while (watching_link) {
            link_timer.expires_after(link_check);
            co_await link_timer.async_wait(tuya::use_tuple);
            if (!watching_link) break;
            const auto generation = device->connection_generation();
            if (generation != last_generation) {
                last_generation = generation;
                if (last_connected) links.notify(false, "the link ended");
                last_connected = true;
                links.notify(true, std::string());
                if (!watching_link) break;
            }
            const bool connected = device->connected();
            if (connected == last_connected) continue;
            last_connected = connected;
            links.notify(connected, connected ? std::string() : std::string("the link ended"));
        }
    }

    void stop_watching_link() {
        watching_link = false;
        link_timer.cancel();
    }
};

DeviceHooks::DeviceHooks(std::shared_ptr<tuya::TuyaDevice> device,
                         std::chrono::milliseconds link_check)
    : state_(std::make_shared<State>(std::move(device), link_check)) {}

DeviceHooks::~DeviceHooks() {
    state_->stop_listening_for_reports();
    state_->stop_watching_link();
    cancel_waits();
}

Subscription DeviceHooks::on_report(ReportHandler handler) {
    state_->listen_for_reports();
    auto subscription = state_->reports.add(
        [handler = std::move(handler)](std::chrono::system_clock::time_point time,
                                       const tuya::Json& dps) { handler(time, dps); });
    return Subscription([subscription = std::make_shared<Subscription>(std::move(subscription)),
                         weak = std::weak_ptr<State>(state_)] {
        subscription->reset();
        if (const auto state = weak.lock(); state && state->reports.empty())
            state->stop_listening_for_reports();
    });
}

Subscription DeviceHooks::on_link(LinkHandler handler) {
    state_->watch_link();
    auto subscription = state_->links.add(
        [handler = std::move(handler)](bool connected, const std::string& reason) {
            handler(connected, reason);
        });
    return Subscription([subscription = std::make_shared<Subscription>(std::move(subscription)),
                         weak = std::weak_ptr<State>(state_)] {
        subscription->reset();
        if (const auto state = weak.lock(); state && state->links.empty())
            state->stop_watching_link();
    });
}

asio::awaitable<Reply> DeviceHooks::async_request(Send send, std::chrono::milliseconds limit,
                                                  std::function<void()> sent) {
    // The state, not this object, is held across the waits: the hooks may go meanwhile.
    const auto state = state_;
    const auto pending = std::make_shared<State::Pending>(
        State::Pending{front::ReplyWait::create(state->device->executor())});
    std::erase_if(state->waits, [](const auto& w) { return w.expired(); });
    state->waits.push_back(pending);
    tuya::ReplyCallback callback = pending->wait->callback();
    co_await send(std::move(callback));
    // The request went out on the connection current now: a send connects when there is none.
    const auto generation = state->device->connection_generation();
    if (sent) sent();
    Reply reply;
    reply.message = co_await pending->wait->wait(limit, state->device, state->link_check);
    if (reply.message) {
        if (const tuya::Json* dps = state->data_points(*reply.message)) reply.data_points = *dps;
        co_return reply;
    }
    if (pending->cancelled) {
        reply.cancelled = true;
    } else {
        reply.link_ended =
            !state->device->connected() || state->device->connection_generation() != generation;
    }
    co_return reply;
}

void DeviceHooks::cancel_waits() {
    for (const auto& weak : std::vector(state_->waits)) {
        if (const auto pending = weak.lock()) {
            pending->cancelled = true;
            pending->wait->cancel();
        }
    }
    state_->waits.clear();
}

}  // namespace dustel::service
