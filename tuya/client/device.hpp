#pragma once
// The client's end of the link to one device: the TCP connection, the payload cipher, the
// last known data points, the receive loop, the keep-alive and the requests. Everything runs on
// one event loop. A device is always owned by a shared_ptr: its background tasks hold it, so
// none of them can outlive it.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tuya/client/background.hpp"
#include "tuya/client/device_events.hpp"
#include "tuya/client/device_options.hpp"
#include "tuya/client/dispatch.hpp"
#include "tuya/client/subscription.hpp"
#include "tuya/codec/cipher.hpp"
#include "tuya/codec/device_view.hpp"
#include "tuya/codec/json.hpp"
#include "tuya/codec/message.hpp"

namespace tuya {

class Connection;

class TuyaDevice : public DeviceView, public std::enable_shared_from_this<TuyaDevice> {
  public:
    static constexpr int PING_INTERVAL = 10;  // seconds
    static constexpr std::uint16_t DEFAULT_PORT = DeviceOptions{}.port;
    static constexpr std::chrono::milliseconds DEFAULT_TIMEOUT = DeviceOptions{}.connect_timeout;
    /// Data points kept at most by default (DeviceOptions::max_data_points).
    static constexpr std::size_t MAX_DATA_POINTS = DeviceOptions{}.max_data_points;
    static_assert(DeviceOptions{}.ping_interval == std::chrono::seconds(PING_INTERVAL));

    /// Fails with InvalidKey when `local_key` is not 16 characters long, and with
    /// std::invalid_argument when those characters are not ASCII. Use create() or make_shared.
    TuyaDevice(asio::any_io_executor executor, std::string device_id, std::string host,
               std::string_view local_key, DeviceOptions options);
    /// The same with the other settings at their defaults.
    TuyaDevice(asio::any_io_executor executor, std::string device_id, std::string host,
               std::string_view local_key, std::uint16_t port = DEFAULT_PORT,
               std::optional<std::string> gateway_id = std::nullopt,
               ProtocolVersion version = VERSION_3_3,
               std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);
    ~TuyaDevice();
    TuyaDevice(const TuyaDevice&) = delete;
    TuyaDevice& operator=(const TuyaDevice&) = delete;

    template <typename... Args>
    static std::shared_ptr<TuyaDevice> create(Args&&... args) {
        return std::make_shared<TuyaDevice>(std::forward<Args>(args)...);
    }

    const std::string& device_id() const { return device_id_; }
    const std::string& host() const { return host_; }
    std::uint16_t port() const { return options_.port; }
    const std::string& gateway_id() const { return gateway_id_; }
    ProtocolVersion version() const { return cipher_.version(); }
    std::chrono::milliseconds timeout() const { return options_.connect_timeout; }
    /// Every setting the device was made with (the gateway id as given).
    const DeviceOptions& options() const { return options_; }
    /// Where the next connect goes: for a device found again at a new address. Fails with
    /// std::logic_error while connected or connecting.
    void set_host(std::string host);
    /// Wall-clock seconds: the start of the latest keep-alive iteration, and the latest pong
    /// (0 after a disconnect).
    std::optional<double> last_ping() const { return last_ping_; }
    double last_pong() const { return last_pong_; }
    /// When the latest frame from the device that could be read arrived (pongs included);
    /// nothing before the first. Kept across disconnects: it tells how old the state is.
    std::optional<std::chrono::system_clock::time_point> last_heard() const { return last_heard_; }
    bool connected() const { return _connected; }
    /// True while a connect is under way: from the TCP handshake until the connection is
    /// attached or the attempt has failed.
    bool connecting() const { return connecting_; }
    /// Connected, and the device has answered on this connection as itself: a status reply
    /// carrying data points, which from 3.3 on only the local key decrypts (from 3.4 on every
    /// frame is authenticated under it). Until then the peer may be another device that has
    /// the address now, or one that takes connections but serves nobody.
    bool answered() const { return _connected && answered_; }
    const asio::any_io_executor& executor() const { return executor_; }

    const TuyaCipher& cipher() const override { return cipher_; }
    /// 3.4 and up: the session key of the current connection, nullptr before one is agreed.
    const FrameKey* session_key() const override;
    /// "id (host:port)"
    std::string display() const override;
    /// TuyaDevice('id', 'host', port); never the key.
    std::string repr() const;

    /// Connects unless connected, or waits for a connect under way: the TCP handshake (bounded
    /// by timeout(), the loop serving everything else meanwhile), then the receive loop, the
    /// keep-alive and a status query carrying `callback` start. A disconnect, or cancelling the
    /// awaiting coroutine, ends a handshake at once with asio::error::operation_aborted.
    asio::awaitable<void> async_connect(ReplyCallback callback = {});
    /// Marks the device disconnected and closes the connection once its queue is flushed.
    asio::awaitable<void> async_disconnect();
    /// The same, telling the link's subscribers `reason` ("disconnected by the client" above).
    asio::awaitable<void> async_disconnect(std::string reason);

    /// Tells `subscriber` of every connect and every end of a connection, until the
    /// subscription ends. Subscribers are told on the loop, after the device's own state has
    /// changed; what they throw is logged.
    Subscription on_link(std::function<void(const LinkEvent&)> subscriber) const {
        return link_subscribers_.subscribe(std::move(subscriber));
    }
    /// Tells `subscriber` the generation of each connection on which the device first answers
    /// as itself (answered()), before that reply's data points are merged and reported.
    Subscription on_answered(std::function<void(const std::uint64_t&)> subscriber) const {
        return answer_subscribers_.subscribe(std::move(subscriber));
    }
    /// Tells `subscriber` of the data points of every status reply and report (commands 10, 8
    /// and, from 3.4 on, 16, wrapped or not), once they are merged into the state.
    Subscription on_report(std::function<void(const ReportEvent&)> subscriber) const {
        return report_subscribers_.subscribe(std::move(subscriber));
    }
    /// Sends a status query; returns once the frame is queued.
    asio::awaitable<void> async_get(ReplyCallback callback = {});
    /// Sends a set request for the data points of `dps`; returns once the frame is queued.
    asio::awaitable<void> async_set(Json dps, ReplyCallback callback = {});
    /// Starts async_set of `dps` in the background on the loop's next turn, and returns.
    void set(Json dps);
    /// Asks the device to report the data points `ids` again (command 18): some devices answer
    /// status queries without them after a power cut until asked so. Returns once the frame is
    /// queued; the values come as a report.
    asio::awaitable<void> async_update_dps(std::vector<int> ids, ReplyCallback callback = {});

    /// A copy of the data-point map.
    Json state() const { return _dps; }
    /// Starts async_set of `dps` in the background and returns; the map itself changes only
    /// when the device reports the new values.
    void state_setter(Json dps);

    /// Dispatch-table handlers: merge a status reply or report; note a pong.
    asio::awaitable<void> async_update_state(Message message);
    asio::awaitable<void> _async_pong_received(Message message);

    /// Sends a frame, connecting first when disconnected. Returns without waiting for the
    /// bytes to leave; a lost connection loses the frame silently until the loss is noticed.
    asio::awaitable<void> _async_send(Message message);

    /// Queues, for the loop's next turn, the start of `operation()` as a background task.
    /// `operation` is called then, and must return a task that owns what it touches.
    template <typename Operation>
    void _call_async(Operation operation) {
        asio::post(executor_, [executor = executor_, operation = std::move(operation)]() mutable {
            spawn(executor, operation());
        });
    }

    /// The dispatch table.
    void add_handler(std::uint32_t command, std::shared_ptr<DispatchHandler> handler);
    void remove_handler(std::uint32_t command, const DispatchHandler* handler);
    std::size_t handler_count(std::uint32_t command) const;

    /// The sequence number of this device's next request: the monotonic clock's milliseconds,
    /// or one more than the last when that has not moved on, so that no two requests share
    /// one and one reply cannot complete both (low 32 bits kept).
    std::uint32_t next_sequence();

    /// The generation of the current connection (0 before the first), which tells a reply
    /// callback which connection its request went out on.
    std::uint64_t connection_generation() const;

    /// Waits until the current connection, if closing, has flushed its queue and closed.
    /// Lets a program that is about to exit deliver the frames it has sent.
    asio::awaitable<void> async_wait_closed();

  private:
    asio::awaitable<void> agree_session_key(std::shared_ptr<Connection> connection,
                                            std::chrono::steady_clock::time_point deadline);
    asio::awaitable<void> receive_loop(std::shared_ptr<Connection> connection);
    /// False when the bytes are no frame (a framing, checksum or seal fault).
    bool handle_frame(std::string_view frame, const FrameKey* session_key);
    /// Starts the handlers of the message's command.
    void dispatch(const Message& message);
    asio::awaitable<void> keep_alive(std::shared_ptr<Connection> connection);
    asio::awaitable<void> status_query(std::shared_ptr<Connection> connection,
                                       ReplyCallback callback);
    /// Whether `message` shows the device answering as itself (answered()).
    bool answers_as_itself(const Message& message) const;
    /// async_set as a background task: no callback, and it keeps the device alive.
    asio::awaitable<void> background_set(Json dps);
    bool is_current(const std::shared_ptr<Connection>& connection) const;
    /// Marks the device disconnected, closes the connection and tells the subscribers.
    void end_link(std::string reason);
    /// The wall clock in seconds, as last_ping() and last_pong() hold it.
    static double wall_clock_seconds();
    void drop_reply_callbacks(std::uint64_t generation);
    void drop_unanswered_callbacks(std::chrono::steady_clock::time_point sent_before);

    asio::any_io_executor executor_;
    std::string device_id_;
    std::string host_;
    DeviceOptions options_;
    std::string gateway_id_;
    TuyaCipher cipher_;

    std::optional<double> last_ping_;
    double last_pong_ = 0;
    // The keep-alive's own account of the same two moments. A wall-clock step between a ping
    // and its pong (an NTP sync on a board without a clock) must not look like a dead link.
    std::chrono::steady_clock::time_point ping_started_;
    std::chrono::steady_clock::time_point pong_received_;
    std::optional<std::chrono::system_clock::time_point> last_heard_;

    std::shared_ptr<Connection> connection_;
    std::uint64_t generation_ = 0;
    std::uint64_t last_sequence_ = 0;  // in full, so that the clock's wrap does not stall it
    bool _connected = false;
    bool connecting_ = false;
    bool answered_ = false;               // on the current connection
    asio::steady_timer connect_done_;     // sends made during a connect wait on it
    std::function<void()> stop_dialing_;  // closes the socket of a handshake under way

    std::map<std::uint32_t, std::vector<std::shared_ptr<DispatchHandler>>> _handlers;
    Json _dps;
    std::unordered_map<std::string, std::size_t> dps_index_;  // id -> place in _dps

    // Subscribing observes the device without changing it.
    mutable Subscribers<LinkEvent> link_subscribers_;
    mutable Subscribers<std::uint64_t> answer_subscribers_;
    mutable Subscribers<ReportEvent> report_subscribers_;
};

}  // namespace tuya
