#include "daemon/mqtt/client.hpp"

#include <fcntl.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>

#include "daemon/mqtt/log.hpp"
#include "tuya/client/background.hpp"
#include "tuya/client/use_tuple.hpp"

namespace dustel::mqtt {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A connect that holds the loop longer than this was resolving the broker's name.
constexpr auto SLOW_CONNECT = 500ms;
// How long a write that could not proceed on a ready socket waits before it tries again.
constexpr auto STALLED_WRITE = 10ms;

// The peer is gone and has left nothing to read.
bool hung_up(int fd) {
    pollfd entry{fd, POLLIN | POLLRDHUP, 0};
    int unread = 0;
    return ::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLHUP | POLLERR | POLLRDHUP)) &&
           ::ioctl(fd, FIONREAD, &unread) == 0 && unread == 0;
}

// MQTT 3.1.1's return codes and MQTT 5's reason codes of a refused connect.
std::string refusal_text(int code) {
    switch (code) {
        case 1:
        case MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION:
            return "unacceptable protocol version";
        case 2:
        case MQTT_RC_CLIENTID_NOT_VALID:
            return "client id rejected";
        case 3:
        case MQTT_RC_SERVER_UNAVAILABLE:
            return "server unavailable";
        case 4:
        case MQTT_RC_BAD_USERNAME_OR_PASSWORD:
            return "bad user name or password";
        case 5:
        case MQTT_RC_NOT_AUTHORIZED:
            return "not authorised";
        default:
            break;
    }
    std::string text = code >= 128 ? mosquitto_reason_string(code) : "";
    if (text.empty() || text.starts_with("Unknown")) return "refusal code " + std::to_string(code);
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text + " (reason code " + std::to_string(code) + ")";
}

bool refused_credentials(int code) {
    return code == 4 || code == 5 || code == MQTT_RC_BAD_USERNAME_OR_PASSWORD ||
           code == MQTT_RC_NOT_AUTHORIZED;
}

bool refused_version(int code) {
    return code == 1 || code == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION;
}

// libmosquitto takes CONNECT properties only through its blocking connect, which would hold the
// loop for as long as an unreachable broker leaves its handshake unanswered. Given a keep-alive
// it refuses (below 5 s) that call connects nowhere, yet it keeps the properties (none: it
// forgets those it had), and every later connect of the instance sends them, the non-blocking
// one included: so libmosquitto 2.0 does, as found by experiment; the tests check it through a
// broker that must then hold back a larger message.
int keep_connect_properties(mosquitto* mosq, const Broker& broker,
                            const mosquitto_property* properties) {
    const int code =
        mosquitto_connect_bind_v5(mosq, broker.host.c_str(), broker.port, 1, nullptr, properties);
    return code == MOSQ_ERR_INVAL ? MOSQ_ERR_SUCCESS : code;  // the keep-alive's, as meant
}

int keep_max_packet_size(mosquitto* mosq, const Broker& broker, std::uint32_t max_packet_size) {
    mosquitto_property* properties = nullptr;
    int code =
        mosquitto_property_add_int32(&properties, MQTT_PROP_MAXIMUM_PACKET_SIZE, max_packet_size);
    if (code == MOSQ_ERR_SUCCESS) code = keep_connect_properties(mosq, broker, properties);
    mosquitto_property_free_all(&properties);
    return code;
}

// libmosquitto's text for a result, without its final full stop; errno's for system errors.
std::string library_text(int code, int error) {
    if (code == MOSQ_ERR_ERRNO) return std::strerror(error != 0 ? error : EIO);
    std::string text = mosquitto_strerror(code);
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

long long milliseconds(Clock::duration span) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(span).count();
}

}  // namespace

struct Client::Link {
    Link(const asio::any_io_executor& executor, int fd)
        : socket(executor, fd), deadline(executor), housekeeping(executor), stall(executor) {}

    // Reads what is left before closing: a socket closed with unread input is reset, and the
    // reset can overtake the disconnect still waiting to be sent.
    void close() {
        const int fd = socket.native_handle();
        char discard[4096];
        for (int i = 0; i < 16 && ::recv(fd, discard, sizeof discard, MSG_DONTWAIT) > 0; ++i) {
        }
        asio::error_code ignored;
        deadline.cancel();
        housekeeping.cancel();
        stall.cancel();
        socket.close(ignored);
    }

    // A duplicate of libmosquitto's descriptor: ours to wait on and to close, whenever the
    // library closes its own.
    asio::posix::stream_descriptor socket;
    asio::steady_timer deadline;
    asio::steady_timer housekeeping;
    asio::steady_timer stall;
    bool write_waiting = false;
};

Client::Client(asio::any_io_executor executor, ClientOptions options)
    : executor_(std::move(executor)),
      options_(std::move(options)),
      backoff_(options_.reconnect, options_.random),
      retry_timer_(executor_),
      stop_timer_(executor_) {
    const auto keep_alive = options_.keep_alive.count();
    if (keep_alive < 5 || keep_alive > 65535)
        throw std::invalid_argument("MQTT keep-alive must be from 5 to 65535 seconds");
    if (options_.connect_timeout <= 0ms || options_.housekeeping <= 0ms)
        throw std::invalid_argument("MQTT connect timeout and housekeeping must be positive");
    const Broker& broker = options_.broker;
    if (broker.host.empty()) throw std::invalid_argument("MQTT broker without a host");
    if (options_.max_packet_size < 64)
        throw std::invalid_argument("MQTT maximum packet size must be at least 64 bytes");

    // A clean session: subscriptions are renewed on every connect, and nothing queued at the
    // broker while the daemon was away reaches it later.
    errno = 0;
    mosq_ =
        mosquitto_new(broker.client_id.empty() ? nullptr : broker.client_id.c_str(), true, this);
    if (mosq_ == nullptr) {
        if (errno == ENOMEM) throw std::bad_alloc();
        throw std::invalid_argument("MQTT client id is not valid UTF-8 of at most 65535 bytes");
    }
    mosquitto_connect_callback_set(mosq_, &Client::connect_callback);
    mosquitto_disconnect_callback_set(mosq_, &Client::disconnect_callback);
    mosquitto_message_callback_set(mosq_, &Client::message_callback);
    mosquitto_publish_callback_set(mosq_, &Client::publish_callback);
    mosquitto_subscribe_callback_set(mosq_, &Client::subscribe_callback);
    mosquitto_log_callback_set(mosq_, &Client::log_callback);
    int code = mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    // Each message is small and someone waits for it: Nagle's algorithm would hold the second
    // of two in a row until the broker acknowledged the first, which a broker with nothing to
    // answer (a message at QoS 0) does after its delayed ACK, about 40 ms.
    if (code == MOSQ_ERR_SUCCESS) code = mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
    if (code == MOSQ_ERR_SUCCESS)
        code = keep_max_packet_size(mosq_, broker, options_.max_packet_size);
    if (code != MOSQ_ERR_SUCCESS) {
        mosquitto_destroy(mosq_);
        if (code == MOSQ_ERR_NOMEM) throw std::bad_alloc();
        throw std::invalid_argument("MQTT 5 properties: " + library_text(code, errno));
    }

    if (options_.will) {
        const Message& will = *options_.will;
        if (will.qos < 0 || will.qos > 2) code = MOSQ_ERR_INVAL;
        if (will.payload.size() > INT_MAX) code = MOSQ_ERR_PAYLOAD_SIZE;
        if (code == MOSQ_ERR_SUCCESS)
            code =
                mosquitto_will_set(mosq_, will.topic.c_str(), static_cast<int>(will.payload.size()),
                                   will.payload.data(), will.qos, will.retain);
        if (code != MOSQ_ERR_SUCCESS) {
            mosquitto_destroy(mosq_);
            throw std::invalid_argument("MQTT will: " + library_text(code, errno));
        }
    }
    if (broker.username) {
        code = mosquitto_username_pw_set(
            mosq_, broker.username->c_str(),
            broker.password ? broker.password->reveal().c_str() : nullptr);
        if (code != MOSQ_ERR_SUCCESS) {
            mosquitto_destroy(mosq_);
            // Never the values: one of them is a secret.
            throw std::invalid_argument("MQTT user name or password: " + library_text(code, errno));
        }
    }
}

Client::~Client() {
    if (link_) link_->close();
    // Closes the library's descriptor without a disconnect: the broker publishes the will.
    mosquitto_destroy(mosq_);
}

void Client::start() {
    if (phase_ != Phase::idle || stopping_) return;
    phase_ = Phase::waiting;
    asio::post(executor_, [self = shared_from_this()] { self->attempt(); });
}

void Client::attempt() {
    if (stopping_ || link_) return;
    refusal_.reset();
    disconnect_code_.reset();
    library_error_.clear();
    const Broker& broker = options_.broker;
    const std::string where = display(broker);

    if (broker.tls && !tls_ready_) {
        // The library only checks here that the files can be read; it loads them on connect.
        const int code = mosquitto_tls_set(
            mosq_, broker.ca_file.empty() ? nullptr : broker.ca_file.c_str(),
            broker.ca_path.empty() ? nullptr : broker.ca_path.c_str(), nullptr, nullptr, nullptr);
        if (code != MOSQ_ERR_SUCCESS) {
            report_failure("cannot read the CA certificate " +
                               (broker.ca_file.empty() ? broker.ca_path : broker.ca_file),
                           true);
            retry_later();
            return;
        }
        tls_ready_ = true;
    }

    mqtt_log.debug("Connecting to {}", where);
    phase_ = Phase::connecting;
    const auto began = Clock::now();
    // Resolves the name (blocking, unless it is a numeric address) and starts a non-blocking
    // TCP connect; the rest happens in the waits below.
    errno = 0;
    const int code = mosquitto_connect_async(mosq_, broker.host.c_str(), broker.port,
                                             static_cast<int>(options_.keep_alive.count()));
    const int error = errno;
    const auto held = Clock::now() - began;
    if (held > SLOW_CONNECT && !warned_slow_connect_) {
        warned_slow_connect_ = true;
        mqtt_log.warning(
            "Connecting to {} held everything else for {} ms while its name was resolved; "
            "a numeric address does not",
            where, milliseconds(held));
    }
    const int fd = mosquitto_socket(mosq_);
    // With TLS the handshake starts in there too, and a quick broker's answer can end it.
    std::optional<std::string> failure;
    if (code != MOSQ_ERR_SUCCESS || fd < 0) {
        failure = failure_reason(code == MOSQ_ERR_SUCCESS ? MOSQ_ERR_NO_CONN : code, error);
    }
    const int mine = failure ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (!failure && mine < 0) failure = std::strerror(errno);
    if (failure) {
        // A descriptor the library still holds is closed by its next connect.
        phase_ = Phase::waiting;
        report_failure(*failure, serious(code));
        retry_later();
        deliver();
        return;
    }

    auto link = std::make_shared<Link>(executor_, mine);
    link_ = link;
    auto self = shared_from_this();
    link->deadline.expires_after(options_.connect_timeout);
    link->deadline.async_wait([self, link](const asio::error_code& ec) {
        if (ec || self->link_ != link || self->phase_ != Phase::connecting) return;
        self->abandon("no answer within " + std::to_string(self->options_.connect_timeout.count()) +
                      " ms");
    });
    tuya::spawn(executor_, self, read_loop(link));
    tuya::spawn(executor_, self, housekeeping_loop(link));
    settle(MOSQ_ERR_SUCCESS, 0);
}

void Client::retry_later() {
    if (stopping_) return;
    phase_ = Phase::waiting;
    const std::chrono::milliseconds delay = backoff_.next_delay();
    mqtt_log.debug("Connecting to {} again in {} ms", display(options_.broker), delay.count());
    retry_timer_.expires_after(delay);
    retry_timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
        if (!ec) self->attempt();
    });
}

// Each wait re-arms the descriptor in the reactor, which reports it ready at once when it
// already is: bytes left after one packet (the library reads one per call) wake the next wait.
asio::awaitable<void> Client::read_loop(std::shared_ptr<Link> link) {
    while (link_ == link) {
        auto [ec] = co_await link->socket.async_wait(asio::posix::descriptor_base::wait_read,
                                                     tuya::use_tuple);
        if (ec || link_ != link) co_return;
        errno = 0;
        const int code = mosquitto_loop_read(mosq_, 1);
        const int error = errno;
        // A TLS handshake whose peer went away can be reported as still in progress; without
        // this the socket would be read again and again until the connect timeout.
        if (code == MOSQ_ERR_SUCCESS && link_ == link && phase_ == Phase::connecting &&
            mosquitto_socket(mosq_) >= 0 && hung_up(link->socket.native_handle())) {
            abandon("the broker closed the connection");
        }
        settle(code, error);
    }
}

asio::awaitable<void> Client::write_loop(std::shared_ptr<Link> link) {
    while (link_ == link && mosquitto_want_write(mosq_)) {
        auto [ec] = co_await link->socket.async_wait(asio::posix::descriptor_base::wait_write,
                                                     tuya::use_tuple);
        if (ec || link_ != link) break;
        errno = 0;
        int code = mosquitto_loop_write(mosq_, 1);
        int error = errno;
        // The library advances a TLS handshake only on its read side, whichever way the socket
        // was ready; a plain socket that is still connecting just has nothing to read.
        if (code == MOSQ_ERR_SUCCESS && phase_ == Phase::connecting &&
            mosquitto_socket(mosq_) >= 0) {
            errno = 0;
            code = mosquitto_loop_read(mosq_, 1);
            error = errno;
        }
        const bool stalled = mosquitto_want_write(mosq_);
        settle(code, error);
        if (stalled && link_ == link) {
            // Still wanting to write to a socket that was ready: a handshake waiting for the
            // other side. A pause, not a spin, until the connect timeout ends it.
            link->stall.expires_after(STALLED_WRITE);
            co_await link->stall.async_wait(tuya::use_tuple);
        }
    }
    link->write_waiting = false;
}

asio::awaitable<void> Client::housekeeping_loop(std::shared_ptr<Link> link) {
    while (link_ == link) {
        link->housekeeping.expires_after(options_.housekeeping);
        auto [ec] = co_await link->housekeeping.async_wait(tuya::use_tuple);
        if (ec || link_ != link) co_return;
        // Sends the keep-alive's ping when it is due, and closes a link whose ping went
        // unanswered.
        errno = 0;
        const int code = mosquitto_loop_misc(mosq_);
        settle(code, errno);
    }
}

void Client::settle(int code, int error) {
    if (link_) {
        if (mosquitto_socket(mosq_) < 0) {
            // A failure inside the library's read can come back as success, its code only
            // given to the disconnect callback.
            if (code == MOSQ_ERR_SUCCESS) code = disconnect_code_.value_or(MOSQ_ERR_CONN_LOST);
            end_link(failure_reason(code, error), serious(code));
        } else if (!link_->write_waiting && mosquitto_want_write(mosq_)) {
            // The library writes what it queues at once; what the socket did not take waits
            // for room.
            link_->write_waiting = true;
            tuya::spawn(executor_, shared_from_this(), write_loop(link_));
        }
    }
    if (stopping_) wake_stop();
    deliver();
}

std::string Client::failure_reason(int code, int error) const {
    if (refusal_) {
        std::string text = "the broker refused the connection: " + refusal_text(*refusal_);
        if (refused_credentials(*refusal_)) text += " (check the user name and password)";
        return text;
    }
    std::string text = code == MOSQ_ERR_SUCCESS ? "disconnected" : library_text(code, error);
    if (!library_error_.empty()) text += " (" + library_error_ + ")";
    return text;
}

// Refusals and failed TLS handshakes are for the user to set right (credentials,
// certificates); an unreachable broker may come back by itself.
bool Client::serious(int code) const {
    return refusal_.has_value() || code == MOSQ_ERR_TLS || code == MOSQ_ERR_TLS_HANDSHAKE;
}

void Client::end_link(const std::string& reason, bool serious) {
    const std::shared_ptr<Link> link = std::move(link_);
    if (!link) return;
    link->close();
    pending_subscriptions_.clear();
    const bool was_connected = phase_ == Phase::connected;
    phase_ = stopping_ ? Phase::stopped : Phase::waiting;
    if (was_connected) {
        backoff_.link_down(Clock::now());
        if (stopping_) {
            mqtt_log.info("Disconnected from {}", display(options_.broker));
        } else {
            mqtt_log.warning("Lost the connection to {}: {}", display(options_.broker), reason);
        }
        events_.push_back({Event::Kind::disconnected, reason, {}});
    } else if (!stopping_ && fall_back_to_mqtt311()) {
        // At once: the broker is there, and refused only the version.
        asio::post(executor_, [self = shared_from_this()] { self->attempt(); });
        return;
    } else if (!stopping_) {
        report_failure(reason, serious);
    }
    if (stopping_) {
        wake_stop();
    } else {
        retry_later();
    }
}

bool Client::fall_back_to_mqtt311() {
    if (!mqtt5_ || !refusal_ || !refused_version(*refusal_)) return false;
    mqtt5_ = false;
    // MQTT 3.1.1 has no properties, and the library refuses to connect with them.
    if (mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311) !=
            MOSQ_ERR_SUCCESS ||
        keep_connect_properties(mosq_, options_.broker, nullptr) != MOSQ_ERR_SUCCESS)
        return false;
    mqtt_log.warning(
        "{} does not speak MQTT 5: connecting with MQTT 3.1.1, which cannot bound the size of "
        "what it sends",
        display(options_.broker));
    return true;
}

void Client::abandon(const std::string& reason) {
    if (!link_) return;
    // Ends the TCP connection, or the attempt at one, at once; the library's descriptor shares
    // the socket and learns of it on its next read, and closes. One that does not (a TLS
    // handshake in progress) is closed by the next connect.
    ::shutdown(link_->socket.native_handle(), SHUT_RDWR);
    mosquitto_loop_read(mosq_, 1);
    end_link(reason);
}

void Client::report_failure(const std::string& reason, bool serious) {
    const std::string where = display(options_.broker);
    if (reason == reported_failure_) {
        mqtt_log.debug("Cannot connect to {}: {}", where, reason);
        return;
    }
    reported_failure_ = reason;
    if (serious) {
        mqtt_log.error("Cannot connect to {}: {}", where, reason);
    } else {
        mqtt_log.warning("Cannot connect to {}: {}", where, reason);
    }
}

void Client::subscribe(const std::string& filter, int qos) {
    if (qos < 0 || qos > 2 || filter.empty() ||
        mosquitto_validate_utf8(filter.c_str(), static_cast<int>(filter.size())) !=
            MOSQ_ERR_SUCCESS ||
        mosquitto_sub_topic_check(filter.c_str()) != MOSQ_ERR_SUCCESS)
        throw std::invalid_argument("Not an MQTT topic filter or QoS: " + filter);
    subscriptions_[filter] = qos;
    send_subscribe(filter, qos);
}

void Client::resubscribe() {
    for (const auto& [filter, qos] : subscriptions_) send_subscribe(filter, qos);
}

void Client::send_subscribe(const std::string& filter, int qos) {
    if (phase_ != Phase::connected) return;
    int mid = 0;
    errno = 0;
    const int code = mosquitto_subscribe(mosq_, &mid, filter.c_str(), qos);
    const int error = errno;
    if (code == MOSQ_ERR_SUCCESS) pending_subscriptions_[mid] = filter;
    settle(code, error);
}

bool Client::publish(std::string_view topic, std::string_view payload, int qos, bool retain) {
    if (phase_ != Phase::connected || stopping_) {
        mqtt_log.debug("Not connected to {}: dropped a message on {}", display(options_.broker),
                       topic);
        return false;
    }
    if (payload.size() > INT_MAX) {
        mqtt_log.warning("Cannot publish on {}: {} bytes are too many", topic, payload.size());
        return false;
    }
    errno = 0;
    const int code =
        mosquitto_publish(mosq_, nullptr, std::string(topic).c_str(),
                          static_cast<int>(payload.size()), payload.data(), qos, retain);
    const int error = errno;
    if (code != MOSQ_ERR_SUCCESS)
        mqtt_log.warning("Cannot publish on {}: {}", topic, library_text(code, error));
    settle(code, error);
    return code == MOSQ_ERR_SUCCESS;
}

asio::awaitable<bool> Client::stop(std::optional<Message> last, std::chrono::milliseconds limit) {
    auto self = shared_from_this();
    if (stopping_) co_return false;
    stopping_ = true;
    retry_timer_.cancel();
    const auto deadline = Clock::now() + limit;
    const auto pause = [this, deadline]() -> asio::awaitable<void> {
        stop_timer_.expires_at(deadline);
        co_await stop_timer_.async_wait(tuya::use_tuple);
    };

    bool delivered = false;
    if (last && phase_ == Phase::connected) {
        int mid = 0;
        last_acknowledged_ = false;
        errno = 0;
        const int code = mosquitto_publish(mosq_, &mid, last->topic.c_str(),
                                           static_cast<int>(last->payload.size()),
                                           last->payload.data(), last->qos, last->retain);
        const int error = errno;
        if (code == MOSQ_ERR_SUCCESS) {
            last_mid_ = mid;
        } else {
            mqtt_log.warning("Cannot publish on {}: {}", last->topic, library_text(code, error));
        }
        settle(code, error);
        if (code == MOSQ_ERR_SUCCESS) {
            // At QoS 0 the broker says nothing: written is as far as it goes.
            const auto done = [&] {
                return last->qos == 0 ? !mosquitto_want_write(mosq_) : last_acknowledged_;
            };
            while (link_ && !done() && Clock::now() < deadline) co_await pause();
            delivered = link_ && done();
        }
    }
    if (link_ && phase_ == Phase::connected) {
        // Written at once, and the library closes its descriptor once it is out.
        errno = 0;
        const int code = mosquitto_disconnect(mosq_);
        settle(code, errno);
        while (link_ && mosquitto_socket(mosq_) >= 0 && Clock::now() < deadline) co_await pause();
        if (link_ && mosquitto_socket(mosq_) < 0) end_link("stopped");
    }
    if (link_) abandon("stopped");
    phase_ = Phase::stopped;
    last_mid_.reset();
    deliver();
    co_return delivered;
}

void Client::wake_stop() {
    stop_timer_.cancel();
}

void Client::deliver() {
    if (delivering_) return;
    delivering_ = true;
    // A handler may drop its owner's last reference to this client.
    const auto self = shared_from_this();
    while (!events_.empty()) {
        Event event = std::move(events_.front());
        events_.pop_front();
        try {
            switch (event.kind) {
                case Event::Kind::connected:
                    resubscribe();
                    if (connected_handler_) connected_handler_();
                    break;
                case Event::Kind::disconnected:
                    if (disconnected_handler_) disconnected_handler_(event.text);
                    break;
                case Event::Kind::message:
                    if (message_handler_) message_handler_(event.message);
                    break;
            }
        } catch (const std::exception& e) {
            mqtt_log.error("MQTT handler failed: {}", e.what());
        } catch (...) {
            mqtt_log.error("MQTT handler failed");
        }
    }
    delivering_ = false;
}

// The library's callbacks run inside its calls: they only note what happened, and the
// handlers run after the call has returned (deliver).

void Client::connect_callback(mosquitto*, void* self, int code) {
    auto& client = *static_cast<Client*>(self);
    if (!client.link_ || client.phase_ != Phase::connecting) return;
    if (code != 0) {
        client.refusal_ = code;
        return;
    }
    client.phase_ = Phase::connected;
    client.link_->deadline.cancel();
    client.backoff_.link_up(Clock::now());
    client.reported_failure_.clear();
    mqtt_log.info("Connected to {} as {}", display(client.options_.broker),
                  client.options_.broker.client_id);
    client.events_.push_back({Event::Kind::connected, {}, {}});
}

void Client::disconnect_callback(mosquitto*, void* self, int code) {
    static_cast<Client*>(self)->disconnect_code_ = code;
}

void Client::message_callback(mosquitto*, void* self, const mosquitto_message* message) {
    auto& client = *static_cast<Client*>(self);
    // The broker was told the largest packet it may send; one that cannot be told (MQTT 3.1.1)
    // may send more, and it goes no further than the library's copy.
    const auto bound = client.options_.max_packet_size;
    if (message->payloadlen < 0 || static_cast<std::uint32_t>(message->payloadlen) > bound) {
        mqtt_log.warning(
            "Ignored a message of {} bytes on {}: more than the {} bytes a packet may have",
            message->payloadlen, message->topic, bound);
        return;
    }
    Message copy;
    copy.topic = message->topic;
    if (message->payloadlen > 0)
        copy.payload.assign(static_cast<const char*>(message->payload),
                            static_cast<std::size_t>(message->payloadlen));
    copy.qos = message->qos;
    copy.retain = message->retain;
    client.events_.push_back({Event::Kind::message, {}, std::move(copy)});
}

void Client::publish_callback(mosquitto*, void* self, int mid) {
    auto& client = *static_cast<Client*>(self);
    if (client.last_mid_ == mid) client.last_acknowledged_ = true;
}

void Client::subscribe_callback(mosquitto*, void* self, int mid, int count, const int* granted) {
    auto& client = *static_cast<Client*>(self);
    const auto pending = client.pending_subscriptions_.find(mid);
    if (pending == client.pending_subscriptions_.end()) return;
    // 0x80 and above are the broker's refusals of a filter (not allowed to this user, say).
    if (count > 0 && granted[0] >= 0x80)
        mqtt_log.warning("{} refused the subscription to {}", display(client.options_.broker),
                         pending->second);
    client.pending_subscriptions_.erase(pending);
}

void Client::log_callback(mosquitto*, void* self, int level, const char* text) {
    auto& client = *static_cast<Client*>(self);
    // The first error is the most precise (OpenSSL's reason for a failed handshake, say).
    if ((level & MOSQ_LOG_ERR) && client.library_error_.empty()) client.library_error_ = text;
    mqtt_log.debug("libmosquitto: {}", text);
}

}  // namespace dustel::mqtt
