#pragma once
// The service's one seam onto the device: hearing of every report and every change of the link,
// and waiting for the reply to one request. Everything else the service asks of the device
// (its state, connect, set) is the device's own public interface.
#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tuya/client/device.hpp"
#include "tuya/client/subscription.hpp"
#include "tuya/codec/json.hpp"
#include "tuya/codec/message.hpp"

namespace dustel::service {

/// How a wait for one reply ended.
struct Reply {
    /// The reply, when it came.
    std::optional<tuya::Message> message{};
    /// The data points it carries, as a status reply or report does; null when none.
    tuya::Json data_points{};
    /// Without one: the connection the request went out on ended first.
    bool link_ended = false;
    /// Without one: cancel_waits() ended the wait.
    bool cancelled = false;
};

class DeviceHooks {
  public:
    /// `whole`: a status reply's data points, all of them; else a report's, those that changed.
    using ReportHandler = std::function<void(std::chrono::system_clock::time_point time,
                                             const tuya::Json& dps, bool whole)>;
    using LinkHandler = std::function<void(bool connected, const std::string& reason)>;
    /// Sends one request with `callback` for its reply; returns once it is queued.
    using Send = std::function<asio::awaitable<void>(tuya::ReplyCallback callback)>;

    explicit DeviceHooks(std::shared_ptr<tuya::TuyaDevice> device);
    ~DeviceHooks();
    DeviceHooks(const DeviceHooks&) = delete;
    DeviceHooks& operator=(const DeviceHooks&) = delete;

    /// The data points of every status reply and report, once the device has merged them.
    tuya::Subscription on_report(ReportHandler handler);
    /// Every change of the link: up once the vacuum has answered on a connection as itself
    /// (tuya::TuyaDevice::answered()), down with the reason when such a connection ends.
    tuya::Subscription on_link(LinkHandler handler);
    /// Sends through `send` and waits up to `limit` for the reply; `sent` runs once the request
    /// is queued, before its reply can be read. A failed send is thrown.
    asio::awaitable<Reply> async_request(Send send, std::chrono::milliseconds limit,
                                         std::function<void()> sent = {});
    /// Ends every wait at once, without a reply.
    void cancel_waits();

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace dustel::service
