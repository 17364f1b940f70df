#pragma once
// An MQTT client on the program's one Asio loop. libmosquitto speaks the protocol in its
// external-loop mode: Asio waits on its socket and a timer drives its keep-alive, so there is no
// second thread and no lock. It speaks MQTT 5, which lets it bound what the broker sends it, and
// 3.1.1 to a broker that refuses 5. The client keeps itself connected: it reconnects with
// backoff, subscribes again to every filter on each connect (sessions are clean: a command
// queued at the broker while the daemon was away must not run when it comes back), and says
// when it connects and disconnects. A client is always owned by a shared_ptr: its tasks hold it.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/mqtt/broker.hpp"
#include "daemon/mqtt/library.hpp"
#include "tuya/client/backoff.hpp"

struct mosquitto;
struct mosquitto_message;

namespace dustel::mqtt {

struct Message {
    std::string topic;
    std::string payload;
    int qos = 0;
    bool retain = false;

    bool operator==(const Message&) const = default;
};

struct ClientOptions {
    Broker broker;
    /// Given to the broker with every connect; it publishes it when the link ends without a
    /// disconnect (the process killed, the network gone).
    std::optional<Message> will{};
    /// From 5 s to 65,535 s.
    std::chrono::seconds keep_alive{30};
    /// An attempt that has not been answered by then (TCP, TLS and the broker's answer) is
    /// given up and retried.
    std::chrono::milliseconds connect_timeout{10'000};
    /// The delays between attempts.
    tuya::BackoffOptions reconnect{};
    /// The jitter source of those delays; empty for a generator of the policy's own.
    tuya::Backoff::Random random{};
    /// How often the keep-alive is looked after (the library counts it in whole seconds).
    std::chrono::milliseconds housekeeping{1'000};
    /// The largest packet the broker may send. The client connects with MQTT 5 and says so,
    /// and the broker drops a larger message for this client instead of sending it; one that
    /// comes all the same (from a broker of MQTT 3.1.1, which cannot be told) is dropped before
    /// it is copied. From 64 bytes.
    std::uint32_t max_packet_size = 256 * 1024;
};

class Client : public std::enable_shared_from_this<Client> {
  public:
    using ConnectedHandler = std::function<void()>;
    using DisconnectedHandler = std::function<void(const std::string& reason)>;
    using MessageHandler = std::function<void(const Message& message)>;

    /// std::invalid_argument for options the library refuses (a keep-alive outside its range,
    /// a will on a topic with wildcards, a client id that is not UTF-8, ...). Use create().
    Client(asio::any_io_executor executor, ClientOptions options);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    static std::shared_ptr<Client> create(asio::any_io_executor executor, ClientOptions options) {
        return std::make_shared<Client>(std::move(executor), std::move(options));
    }

    /// Handlers run on the loop, never inside a library call: they may publish, subscribe or
    /// start a stop. Every connected is followed by one disconnected before the next.
    void on_connected(ConnectedHandler handler) { connected_handler_ = std::move(handler); }
    void on_disconnected(DisconnectedHandler handler) {
        disconnected_handler_ = std::move(handler);
    }
    void on_message(MessageHandler handler) { message_handler_ = std::move(handler); }

    /// Starts connecting, on a later turn, and keeps connecting until stopped.
    void start();
    /// Keeps `filter` subscribed at `qos`: at once when connected, and again on every connect.
    /// std::invalid_argument for a filter that is not one.
    void subscribe(const std::string& filter, int qos);
    /// Hands the message to the broker when connected (true). While disconnected it is dropped
    /// (false), never queued: what the daemon publishes is state, which it publishes again on
    /// connect, and a queue would grow for as long as the broker stays away.
    bool publish(std::string_view topic, std::string_view payload, int qos, bool retain);
    /// Ends for good: publishes `last` when connected, waits for the broker to take it (its
    /// acknowledgement at QoS 1 and 2, its writing at QoS 0), disconnects, and stops
    /// reconnecting. Every wait ends by `limit`. True when `last` was delivered.
    asio::awaitable<bool> stop(std::optional<Message> last = std::nullopt,
                               std::chrono::milliseconds limit = std::chrono::seconds(2));

    bool connected() const { return phase_ == Phase::connected; }
    const Broker& broker() const { return options_.broker; }

  private:
    enum class Phase { idle, connecting, connected, waiting, stopped };
    struct Link;
    struct Event {
        enum class Kind { connected, disconnected, message } kind;
        std::string text{};  // the reason of a disconnect
        Message message{};
    };

    static void connect_callback(mosquitto*, void* self, int code);
    static void disconnect_callback(mosquitto*, void* self, int code);
    static void message_callback(mosquitto*, void* self, const mosquitto_message* message);
    static void publish_callback(mosquitto*, void* self, int mid);
    static void subscribe_callback(mosquitto*, void* self, int mid, int count, const int* granted);
    static void log_callback(mosquitto*, void* self, int level, const char* text);

    void attempt();
    void retry_later();
    asio::awaitable<void> read_loop(std::shared_ptr<Link> link);
    asio::awaitable<void> write_loop(std::shared_ptr<Link> link);
    asio::awaitable<void> housekeeping_loop(std::shared_ptr<Link> link);
    void settle(int code, int error);
    void end_link(const std::string& reason, bool serious = false);
    void abandon(const std::string& reason);
    void report_failure(const std::string& reason, bool serious);
    void resubscribe();
    // Asks the broker for one subscription, when connected.
    void send_subscribe(const std::string& filter, int qos);
    void deliver();
    std::string failure_reason(int code, int error) const;
    bool serious(int code) const;
    bool fall_back_to_mqtt311();
    void wake_stop();

    LibraryUse library_;
    asio::any_io_executor executor_;
    ClientOptions options_;
    tuya::Backoff backoff_;
    mosquitto* mosq_ = nullptr;
    Phase phase_ = Phase::idle;
    bool stopping_ = false;
    std::shared_ptr<Link> link_;
    asio::steady_timer retry_timer_;
    asio::steady_timer stop_timer_;
    std::map<std::string, int, std::less<>> subscriptions_;
    std::map<int, std::string> pending_subscriptions_;
    std::deque<Event> events_;
    bool delivering_ = false;

    // What libmosquitto told about the current attempt: the broker's refusal, the code of the
    // disconnect, its first error line (OpenSSL's reason for a failed handshake).
    std::optional<int> refusal_;
    std::optional<int> disconnect_code_;
    std::string library_error_;
    // The last failure logged at its own level; the same again goes to DEBUG until a connect.
    std::string reported_failure_;
    bool warned_slow_connect_ = false;
    // MQTT 5 until a broker refuses it; then 3.1.1 for the rest of the run.
    bool mqtt5_ = true;
    bool tls_ready_ = false;
    std::optional<int> last_mid_;
    bool last_acknowledged_ = false;

    ConnectedHandler connected_handler_;
    DisconnectedHandler disconnected_handler_;
    MessageHandler message_handler_;
};

}  // namespace dustel::mqtt
