#pragma once
// One vacuum as every front end sees it: its state, a set that waits for the vacuum's
// acknowledgement and says how it ended, the commands by name, and a stream of what the vacuum
// reports and of its link. The control socket, dustelctl's direct connection and the daemon's
// bridges are adapters over it; a behaviour fixed here is fixed for all of them.
//
// It owns no connection policy: it never connects on its own (when to do it is the program's
// business), and a set while there is no connection is refused. The link it reports as up is
// one the vacuum has answered on as itself (tuya::TuyaDevice::answered()), not a bare connection.
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "dustel/dustel.hpp"
#include "service/commands.hpp"
#include "service/device_hooks.hpp"
#include "tuya/codec/json.hpp"
#include "tuya/codec/message.hpp"
#include "tuya/codec/version.hpp"

namespace dustel::service {

struct ServiceOptions {
    /// How long a set waits for its acknowledgement, and a query for its reply.
    std::chrono::milliseconds reply_timeout{5'000};
};

/// What the service knows of the vacuum now.
struct VacuumState {
    std::string device_id;
    /// The address as the device was given it, its port and protocol version.
    std::string address;
    std::uint16_t port = 0;
    tuya::ProtocolVersion version = tuya::VERSION_3_3;
    /// The data points as last reported, in the order first reported.
    tuya::Json dps;
    /// The link is up: connected, and the vacuum has answered on the connection as itself.
    bool connected = false;
    /// When the latest frame from the vacuum came; nothing before the first.
    std::optional<std::chrono::system_clock::time_point> last_heard{};

    /// The data points that have a name, under it (front::named_state).
    tuya::Json named() const;
};

/// How a set, a command or a query ended.
struct Outcome {
    enum class Kind {
        /// The vacuum acknowledged the set (return code 0 or none), or answered the query.
        acknowledged,
        /// The vacuum answered the set with a return code other than 0.
        refused,
        /// No answer within the reply timeout, while the link stayed up.
        no_answer,
        /// The connection the request went out on ended before the answer came.
        link_ended,
        /// Nothing was sent: the link is down.
        not_connected,
        /// Nothing was sent: no such command, or an argument it does not take.
        invalid_argument,
        /// The wait was ended by cancel(), or the coroutine awaiting it was cancelled; the
        /// request had been sent.
        cancelled,
    };
    Kind kind = Kind::no_answer;
    /// A set: the data points sent, or that would have been. A query: those the reply carries
    /// (null when it carries none).
    tuya::Json dps{};
    /// The vacuum's answer: acknowledged and refused.
    std::optional<tuya::Message> reply{};
    /// refused: the code.
    std::uint32_t return_code = 0;
    /// invalid_argument: why, as a sentence part ("'Bogus' is not a work mode; choose one of:
    /// ...").
    std::string reason{};
    /// no_answer: how long it waited.
    std::chrono::milliseconds waited{0};

    bool acknowledged() const { return kind == Kind::acknowledged; }
};

/// What the watch stream tells.
struct ReportEvent {
    std::chrono::system_clock::time_point time;
    tuya::Json dps;
    /// A status reply's: every data point, changed or not; a report carries those that changed.
    bool whole = false;
};
struct LinkEvent {
    /// Up once the vacuum has answered on a connection as itself; down when such a link ends.
    bool connected = false;
    /// Why it ended; empty when it came up.
    std::string reason;
};
using WatchEvent = std::variant<ReportEvent, LinkEvent>;

class VacuumService {
  public:
    explicit VacuumService(std::shared_ptr<Dustel> vacuum, ServiceOptions options = {});
    VacuumService(const VacuumService&) = delete;
    VacuumService& operator=(const VacuumService&) = delete;

    const std::shared_ptr<Dustel>& vacuum() const { return vacuum_; }
    const ServiceOptions& options() const { return options_; }

    VacuumState state() const;
    /// The link is up (VacuumState::connected).
    bool connected() const { return vacuum_->answered(); }
    std::optional<std::chrono::system_clock::time_point> last_heard() const {
        return vacuum_->last_heard();
    }

    /// Sends {dps} and waits for the acknowledgement; never reconnects. A send that fails is
    /// thrown.
    asio::awaitable<Outcome> async_set(tuya::Json dps);
    /// The command named `name` with `argument` (ignored by those that take none).
    asio::awaitable<Outcome> async_command(std::string_view name, std::string argument);
    /// Asks for the whole state and waits for the reply; when disconnected, connects first (a
    /// failed connect is thrown), and the connect's own status query is the question. `sent`
    /// runs once the question is on its way, before its reply can be read.
    asio::awaitable<Outcome> async_query(std::function<void()> sent = {});
    /// Connects unless connected; a failed connect is thrown.
    asio::awaitable<void> async_connect();
    /// Disconnects, and returns once what was queued has left (bounded by the device's flush).
    asio::awaitable<void> async_close();
    /// Ends every wait of a set or query at once, with the outcome `cancelled`.
    void cancel();

    /// Every report (with the time it came) and every change of the link, for as long as the
    /// handle is kept.
    Subscription watch(std::function<void(const WatchEvent&)> handler);
    /// The reports alone, for a front end that says nothing of the link's changes.
    Subscription watch_reports(std::function<void(const ReportEvent&)> handler);

  private:
    asio::awaitable<Outcome> async_request(DeviceHooks::Send send, tuya::Json dps, bool query,
                                           std::function<void()> sent = {});

    std::shared_ptr<Dustel> vacuum_;
    ServiceOptions options_;
    DeviceHooks hooks_;
};

}  // namespace dustel::service
