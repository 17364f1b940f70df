/*
 * Ties the simulated vacuum together: sockets from the listener become connections, their frames
 * are decoded, and the answers are queued on the connection they came from. The vacuum's state
 * changes in three ways, by a client's set, by time in the tick loop and by push_report(), and the
 * changes go to the open connections as reports. The coroutines share ownership of Impl, while
 * callbacks stored in objects that Impl owns hold it weakly. Nothing here locks, so calls have to
 * come from the thread that runs the executor, or while it is not running.
 */
#include "sim/simulator.hpp"

#include <fmt/core.h>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <stdexcept>
#include <utility>

#include "sim/announcer.hpp"
#include "sim/connection.hpp"
#include "sim/device_protocol.hpp"
#include "sim/listener.hpp"
#include "sim/sim_log.hpp"
#include "tuya/codec/payloads.hpp"
#include "tuya/codec/sealed_frame.hpp"
#include "tuya/codec/session_key.hpp"

namespace dustel::sim {

// What the simulator consists of, held by shared_ptr so that coroutines still unwinding after the
// Simulator is gone find it alive.
struct Simulator::Impl : std::enable_shared_from_this<Impl> {
    // The parameters share the members' names, so `this->options` is needed: the parameter has
    // been moved from by then. The order of the members matters, as the protocol keeps references
    // to `options` and `faults`, and the state and log are built from the options.
    Impl(asio::any_io_executor executor, SimulatorOptions options)
        : executor(executor),
          options(std::move(options)),
          log(this->options.log_frames, this->options.log_output),
          faults(this->options.faults),
          protocol(this->options, faults),
          state(this->options.timing, Clock::now()),
          ticker(executor) {}

    asio::any_io_executor executor;
    SimulatorOptions options;
    SimLog log;
    // The faults in force, a copy of those in the options: set_faults() replaces it and frames use
    // up its budgets.
    Faults faults;
    DeviceProtocol protocol;
    VacuumState state;
    std::shared_ptr<Listener> listener;
    std::shared_ptr<Announcer> announcer;
    // Wakes when the state next moves on by itself; a set cancels it to reschedule.
    asio::steady_timer ticker;
    // The open connections; each takes itself out through the callback given to it in
    // open_connection().
    std::vector<std::shared_ptr<Connection>> connections;
    std::vector<ReceivedFrame> received;
    // Frames that did not decode; they are not in `received`.
    std::size_t invalid = 0;
    // Also the index of the next connection; refused ones are not counted and take no index.
    std::size_t accepted = 0;
    std::size_t refused = 0;
    std::uint16_t port = 0;
    bool running = false;

    // Called again while running, it changes nothing and returns the same port.
    std::uint16_t start() {
        if (running) return port;
        // Weak, because the listener belongs to this object and stores the callback: a shared
        // pointer would be a cycle that keeps both alive.
        const std::weak_ptr<Impl> weak = shared_from_this();
        listener = std::make_shared<Listener>(executor, log, [weak](asio::ip::tcp::socket socket) {
            if (const auto self = weak.lock()) self->open_connection(std::move(socket));
        });
        // May throw; `running` is still false then, so no loop has been started and start() can be
        // called again.
        port = listener->start(options.address, options.port, options.allow_non_loopback);
        running = true;
        // The loop owns a share of this object, which therefore lives at least until stop() ends
        // the loop.
        spawn_logged(
            executor, [self = shared_from_this()] { return self->tick_loop(); }, log);
        if (!options.broadcast_address.empty()) {
            announcer = std::make_shared<Announcer>(
                executor,
                AnnouncerOptions{options.device_id, options.address, options.version,
                                 options.broadcast_address, options.broadcast_port,
                                 options.broadcast_interval, options.probe_port},
                log);
            announcer->start(listener->address());
        }
        return port;
    }

    void stop() {
        // Comes before the cancel: the woken tick loop looks at it to tell a stop from a
        // reschedule.
        running = false;
        if (listener) listener->stop();
        ticker.cancel();
        if (announcer) announcer->stop();
        // Goes through a copy, as a closing connection erases itself from the list.
        for (const auto& connection : std::vector(connections)) connection->close_now();
    }

    void open_connection(asio::ip::tcp::socket socket) {
        if (options.single_client && !connections.empty()) {
            // The vacuum's own firmware does this: a second client is let in by the TCP stack
            // and dropped before it can say anything.
            ++refused;
            log(fmt::format("{} refused: one client at a time, and {} is connected",
                            peer_text(socket), connections.front()->peer()));
            std::error_code ignored;
            socket.close(ignored);
            return;
        }
        const std::weak_ptr<Impl> weak = shared_from_this();
        // The suffix depends on the version and tells the connection where frames end.
        auto connection = std::make_shared<Connection>(
            accepted++, std::move(socket), tuya::frame_suffix(options.version), log,
            [weak](Connection& closed) {
                // Compares addresses, since the callback gets a plain reference and the list holds
                // shared pointers.
                if (const auto self = weak.lock())
                    std::erase_if(self->connections,
                                  [&](const auto& c) { return c.get() == &closed; });
            });
        // Before the read loop starts, because handle_frame() relies on the protocol state set up
        // here.
        protocol.open(*connection);
        connections.push_back(connection);
        log(fmt::format("{} connected", connection->peer()));
        // Reading and writing are separate coroutines, so a frame held back by a delay does not
        // stop the next request from being read. Both keep the connection alive after it has left
        // the list.
        spawn_logged(
            executor,
            [self = shared_from_this(), connection] {
                return connection->read_loop([self](Connection& from, std::string_view frame) {
                    self->handle_frame(from, frame);
                });
            },
            log);
        spawn_logged(
            executor, [connection] { return connection->write_loop(); }, log);
    }

    // Sleeps until the state is next due to change, advances it and reports what changed. A
    // cancelled wait takes the same path: advance() is given the present time, an empty result is
    // not reported, and the next round sets the timer by the new state.
    asio::awaitable<void> tick_loop() {
        while (running) {
            ticker.expires_at(state.next_change());
            std::error_code ec;
            co_await ticker.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            // stop() may have come during the wait; the state is then left as it is.
            if (!running) co_return;
            const tuya::Json changes = state.advance(Clock::now());
            if (!changes.empty()) broadcast_report(changes);
        }
    }

    // Every version's requests take this one path once decoded.
    void handle_frame(Connection& connection, std::string_view frame) {
        // Optional so that the result outlives the try block, which covers the decoding alone.
        std::optional<Request> decoded;
        try {
            decoded = protocol.decode(connection, frame);
        } catch (const std::exception& e) {
            // Whatever a client sends, the vacuum stays up.
            ++invalid;
            log(fmt::format("{} <- invalid frame of {} bytes, skipped: {}", connection.peer(),
                            frame.size(), e.what()));
            // A client with another local key starts the agreement all the same; a device
            // answers it, and the client finds the proof wrong.
            if (const auto sequence = protocol.undecoded_key_start(connection, frame))
                answer_key_start(connection, *sequence, std::string(tuya::NONCE_LENGTH, '\0'));
            connection.resync(frame);
            return;
        }
        const tuya::Message& message = decoded->message;
        log(fmt::format("{} <- {}", connection.peer(), message.repr()));
        if (options.keep_received) received.push_back({connection.index(), message});
        ++connection.frames;
        // Counts decoded frames per connection, those of the key agreement included. With
        // close_after at 3, two frames are handled and the third is logged and kept but gets no
        // answer; 0 turns the fault off.
        if (faults.close_after != 0 && connection.frames >= faults.close_after) {
            log(fmt::format("{} closing after {} frames", connection.peer(), connection.frames));
            connection.begin_close();
            return;
        }
        if (connection.session) {
            DeviceSession& session = *connection.session;
            // Taken before the check for an agreed key, so a client may start a new agreement on a
            // connection that already has one.
            if (message.command == tuya::SESSION_KEY_START) {
                answer_key_start(connection, message.sequence, decoded->agreement);
                return;
            }
            if (message.command == tuya::SESSION_KEY_FINISH) {
                // False covers a finish without a start as well as a wrong proof; both close the
                // connection.
                if (session.finish(decoded->agreement)) {
                    log(fmt::format("{} agreed a session key", connection.peer()));
                } else {
                    log(fmt::format("{} proved another local key; closing", connection.peer()));
                    connection.begin_close();
                }
                return;
            }
            // Until the agreement is done other commands get no answer, but the connection stays
            // open for the client to go on with it.
            if (!session.agreed()) {
                log(fmt::format("{} sent command {} before agreeing a session key; ignored",
                                connection.peer(), message.command));
                return;
            }
        }
        // Commands that match no branch are logged and counted above, then dropped without an
        // answer.
        if (message.command == tuya::Message::PING_COMMAND) {
            if (!faults.no_pongs)
                send(connection, tuya::Message::PING_COMMAND, message.sequence, nullptr);
        } else if (message.command == protocol.status_command()) {
            if (faults.no_status_replies) return;
            // The fault sends an empty set of data points, which is still an answer, unlike the
            // silence of no_status_replies.
            send(connection, message.command, message.sequence,
                 protocol.status_payload(faults.empty_until_refreshed ? tuya::Json::object()
                                                                      : state.dps()));
        } else if (message.command == protocol.set_command()) {
            handle_set(connection, message);
        } else if (message.command == tuya::Message::UPDATE_DPS_COMMAND) {
            handle_refresh(connection, message);
        }
    }

    // {"dpId": [numbers]}: acknowledged, then the values of those it has come as a report.
    void handle_refresh(Connection& connection, const tuya::Message& message) {
        send(connection, message.command, message.sequence, nullptr);
        // Any refresh ends the fault, for all connections and even if it names no data point the
        // vacuum has.
        faults.empty_until_refreshed = false;
        tuya::Json asked = tuya::Json::object();
        const tuya::Json& dps = state.dps();
        if (message.payload.is_object() && message.payload.contains("dpId") &&
            message.payload["dpId"].is_array()) {
            for (const auto& id : message.payload["dpId"]) {
                // Entries that are not whole numbers are passed over; the rest of the list still
                // counts.
                if (!id.is_number_integer()) continue;
                // Data points are keyed by their number as text: 5 is looked up as "5". An id
                // listed twice ends up in the report once.
                const std::string key = std::to_string(id.get<long long>());
                if (dps.contains(key)) asked[key] = dps[key];
            }
        }
        // Goes to the asking client alone, since no value has changed; without a known id there is
        // only the acknowledgement.
        if (!asked.empty())
            send(connection, tuya::Message::GRATUITOUS_UPDATE, 0, protocol.report_payload(asked));
    }

    void answer_key_start(Connection& connection, std::uint32_t sequence,
                          std::string_view client_nonce) {
        // The same test as in send(), which this answer does not pass through.
        if (faults.silent || connection.closing()) return;
        enqueue(connection, protocol.key_start_answer(connection, sequence, client_nonce));
    }

    void handle_set(Connection& connection, const tuya::Message& message) {
        // The return code doubles as the switch: 0 accepts the set, any other value is sent as the
        // refusal and the state stays untouched. The reply is queued before the report, so the
        // client sees its set answered first.
        send(connection, message.command, message.sequence, nullptr, faults.refuse_sets);
        if (faults.refuse_sets != 0) return;
        const tuya::Json* dps = tuya::reported_data_points(message.payload, protocol.sealed());
        // A set without data points has been acknowledged and changes nothing.
        if (dps == nullptr) return;
        const tuya::Json changes = state.apply_set(*dps, Clock::now());
        // After the state has changed, so that the tick loop sets its timer by the new time;
        // otherwise it would sleep on until the old one.
        ticker.cancel();
        // Only what really changed is reported, and to the client that made the set as well.
        if (!changes.empty()) broadcast_report(changes);
    }

    void broadcast_report(const tuya::Json& dps) {
        const tuya::Json payload = protocol.report_payload(dps);
        // Reports are the device's own initiative; they carry no request's sequence.
        for (const auto& connection : connections)
            send(*connection, tuya::Message::GRATUITOUS_UPDATE, 0, payload);
    }

    void send(Connection& connection, std::uint32_t command, std::uint32_t sequence,
              const tuya::Json& payload, std::uint32_t return_code = 0) {
        // Tested before the frame is built, because building it can use up a fault budget and a
        // frame that is never sent must not.
        if (faults.silent || connection.closing()) return;
        enqueue(connection, protocol.frame(connection, command, sequence, payload, return_code));
    }

    void enqueue(Connection& connection, Outgoing out) {
        // The content is fixed now and only the sending waits: with a delay of 500 ms a status
        // reply shows the values of half a second earlier.
        out.due = Clock::now() + faults.delay;
        connection.enqueue(std::move(out));
    }

    // Sets data points from outside and reports them as given, including values that are the same
    // as before, unlike a client's set.
    void push_report(const tuya::Json& dps) {
        if (!dps.is_object())
            throw std::invalid_argument("A report carries an object of data points");
        state.assign(dps, Clock::now());
        ticker.cancel();
        broadcast_report(dps);
    }

    // Queues the bytes untouched by the protocol, the silent fault or the delay. Without an index
    // they go to each open connection; an index that matches none sends nothing and is no error.
    void send_raw(std::string bytes, std::optional<std::size_t> index) {
        for (const auto& connection : connections) {
            if (connection->closing() || connection->write_failed() ||
                (index && connection->index() != *index))
                continue;
            Outgoing out;
            out.log_line = fmt::format("{} -> {} raw bytes", connection->peer(), bytes.size());
            // Copied, not moved, since the next connection needs the bytes too.
            out.bytes = bytes;
            out.due = Clock::now();
            // Ahead of the frames a delay still holds back, so that a test can put bytes
            // before an answer that is due.
            connection->enqueue_ahead(std::move(out));
        }
    }
};

Simulator::Simulator(asio::any_io_executor executor, SimulatorOptions options)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(options))) {}

// Stopping is needed here: the coroutines hold shares of Impl and would otherwise go on serving
// without the Simulator.
Simulator::~Simulator() {
    impl_->stop();
}

std::uint16_t Simulator::start() {
    return impl_->start();
}
void Simulator::stop() {
    impl_->stop();
}
std::uint16_t Simulator::port() const {
    return impl_->port;
}
// Stays empty when the options say not to keep received frames.
const std::vector<ReceivedFrame>& Simulator::received() const {
    return impl_->received;
}
std::size_t Simulator::invalid_frames() const {
    return impl_->invalid;
}
const tuya::Json& Simulator::dps() const {
    return impl_->state.dps();
}
std::size_t Simulator::connections_accepted() const {
    return impl_->accepted;
}
std::size_t Simulator::connections_refused() const {
    return impl_->refused;
}
std::size_t Simulator::open_connections() const {
    return impl_->connections.size();
}
// Assigns into the existing object, which the protocol refers to, so the next frame already
// follows the new faults. Budgets left over from before are replaced, not added to.
void Simulator::set_faults(const Faults& faults) {
    impl_->faults = faults;
}
const Faults& Simulator::faults() const {
    return impl_->faults;
}
void Simulator::push_report(const tuya::Json& dps) {
    impl_->push_report(dps);
}
void Simulator::send_raw(std::string bytes, std::optional<std::size_t> connection) {
    impl_->send_raw(std::move(bytes), connection);
}
// Closes the present connections while the listener goes on accepting new ones. The copy keeps the
// loop valid if a connection leaves the list meanwhile.
void Simulator::close_connections() {
    for (const auto& connection : std::vector(impl_->connections)) connection->begin_close();
}

}  // namespace dustel::sim
