#include "sim/simulator.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstdio>
#include <deque>
#include <exception>
#include <stdexcept>
#include <utility>

#include "sim/device_frame.hpp"
#include "sim/device_session.hpp"
#include "tuya/codec/discovery.hpp"
#include "tuya/codec/errors.hpp"
#include "tuya/codec/json_reader.hpp"
#include "tuya/codec/json_writer.hpp"
#include "tuya/codec/payloads.hpp"
#include "tuya/codec/words.hpp"

namespace dustel::sim {
namespace {

using Clock = std::chrono::steady_clock;
using asio::ip::tcp;

// A client buffers at most this much of a frame, suffix included; the simulator holds its
// clients to the same bound.
constexpr std::size_t MAX_FRAME_SIZE = 65'540;
// One byte more than a client buffers, so its read fails just past its limit.
constexpr std::size_t OVER_LONG_FRAME_SIZE = MAX_FRAME_SIZE + 1;
// Not a multiple of the AES block, not Base64, not UTF-8: no client can make sense of it.
constexpr std::string_view UNDECODABLE_PAYLOAD =
    "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff";

tuya::ProtocolVersion checked_version(tuya::ProtocolVersion version) {
    if (!tuya::parse_supported_version(version.text()))
        throw std::invalid_argument("The simulated vacuum speaks protocol " +
                                    std::string(tuya::SUPPORTED_VERSIONS) + ", not " +
                                    version.text());
    return version;
}

bool sealed(tuya::ProtocolVersion version) {
    return version >= tuya::VERSION_3_4;
}

// What a device puts in a report's version header after the version: a CRC, a counter and a
// source id, which a client skips whatever they hold.
std::string report_header(tuya::ProtocolVersion version, std::uint32_t counter) {
    std::string header = version.text();
    tuya::append_word(header, 0xc3a5);
    tuya::append_word(header, counter);
    tuya::append_word(header, 0x0c);
    return header;
}

std::int64_t unix_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Plain JSON text padded so that the whole frame is OVER_LONG_FRAME_SIZE bytes.
std::string over_long_frame(std::uint32_t sequence, std::uint32_t command,
                            std::string_view device_id) {
    std::string text =
        "{\"devId\":" + tuya::compact_json(std::string(device_id)) + ",\"padding\":\"";
    const std::size_t framing = tuya::MESSAGE_PREFIX_SIZE + 4 + tuya::MESSAGE_SUFFIX_SIZE;
    const std::size_t payload_size = OVER_LONG_FRAME_SIZE - framing;
    if (text.size() + 2 < payload_size) text.append(payload_size - text.size() - 2, 'x');
    text += "\"}";
    return device_frame(sequence, command, text);
}

struct Outgoing {
    std::string bytes;
    Clock::time_point due;
    std::string log_line;
};

struct Connection {
    Connection(std::size_t index, tcp::socket socket)
        : index(index), socket(std::move(socket)), wake(this->socket.get_executor()) {}

    std::size_t index;
    std::string peer;
    tcp::socket socket;
    // The writer sleeps on it while nothing is due; sends cancel it.
    asio::steady_timer wake;
    std::deque<Outgoing> queue;
    std::string in;
    std::size_t frames = 0;
    // 3.4 and up: the key agreement and the key in force.
    std::unique_ptr<DeviceSession> session;
    // The device's own sequence counter, for replies when it does not echo the request's.
    std::uint32_t counter = 0;
    // No more sends; the writer closes the socket once the queue is empty.
    bool closing = false;
    // The peer stopped taking frames; what it sent before is still read.
    bool write_failed = false;
    bool closed = false;
};

}  // namespace

struct Simulator::Impl : std::enable_shared_from_this<Impl> {
    Impl(asio::any_io_executor executor, SimulatorOptions options)
        : executor(executor),
          options(std::move(options)),
          // The cipher refuses any key but 16 ASCII characters, without naming it.
          cipher(this->options.local_key, checked_version(this->options.version)),
          state(this->options.timing, Clock::now()),
          acceptor(executor),
          ticker(executor),
          announcer(executor),
          probes(executor),
          faults(this->options.faults) {}

    asio::any_io_executor executor;
    SimulatorOptions options;
    tuya::TuyaCipher cipher;
    VacuumState state;
    tcp::acceptor acceptor;
    // Wakes when the state next moves on by itself; a set cancels it to reschedule.
    asio::steady_timer ticker;
    // Discovery: the announcements' timer and the socket 3.5 probes arrive on.
    asio::steady_timer announcer;
    asio::ip::udp::socket probes;
    Faults faults;
    std::vector<std::shared_ptr<Connection>> connections;
    std::vector<ReceivedFrame> received;
    std::size_t invalid = 0;
    std::size_t accepted = 0;
    std::size_t refused = 0;
    std::uint16_t port = 0;
    bool running = false;

    void log(std::string_view text) {
        if (!options.log_frames) return;
        const std::string line = fmt::format("dustel-sim: {}\n", text);
        if (options.log_output) {
            options.log_output(line);
        } else {
            std::fwrite(line.data(), 1, line.size(), stderr);
        }
    }

    template <typename Task>
    void spawn(Task task) {
        asio::co_spawn(executor, std::move(task),
                       [self = shared_from_this()](std::exception_ptr e) {
                           if (!e) return;
                           try {
                               std::rethrow_exception(e);
                           } catch (const std::exception& failure) {
                               self->log(fmt::format("task failed: {}", failure.what()));
                           } catch (...) {
                               self->log("task failed");
                           }
                       });
    }

    std::uint16_t start() {
        if (running) return port;
        std::error_code ec;
        const auto address = asio::ip::make_address(options.address, ec);
        if (ec) throw std::invalid_argument("Not an IP address: " + options.address);
        if (!address.is_loopback() && !options.allow_non_loopback)
            throw std::invalid_argument("Refusing to listen on " + options.address +
                                        ", which is not a loopback address, unless allowed");
        const tcp::endpoint endpoint(address, options.port);
        acceptor.open(endpoint.protocol());
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen();
        port = acceptor.local_endpoint().port();
        running = true;
        spawn([self = shared_from_this()] { return self->accept_loop(); });
        spawn([self = shared_from_this()] { return self->tick_loop(); });
        if (!options.broadcast_address.empty()) start_announcing(address);
        return port;
    }

    void start_announcing(const asio::ip::address& address) {
        std::error_code ec;
        const auto target = asio::ip::make_address_v4(options.broadcast_address, ec);
        if (ec) throw std::invalid_argument("Not an IPv4 address: " + options.broadcast_address);
        const std::uint16_t port = options.broadcast_port != 0            ? options.broadcast_port
                                   : options.version >= tuya::VERSION_3_5 ? 7000
                                   : options.version < tuya::VERSION_3_3  ? 6666
                                                                          : 6667;
        announce_to = asio::ip::udp::endpoint(target, port);
        if (address.is_v4()) announce_from = address.to_v4();
        spawn([self = shared_from_this()] { return self->announce_loop(); });
        // A probe socket on the very address and port it announces to would take its own
        // announcements away from the clients listening there (unicast goes to the socket bound
        // most exactly); such a vacuum announces on its interval alone.
        const bool own_target = announce_to == asio::ip::udp::endpoint(address, options.probe_port);
        if (own_target && options.version >= tuya::VERSION_3_5)
            log("not answering probes: it announces to its own probe port");
        if (options.version >= tuya::VERSION_3_5 && options.probe_port != 0 && !own_target) {
            probes.open(asio::ip::udp::v4());
            probes.set_option(asio::socket_base::reuse_address(true));
            probes.bind(asio::ip::udp::endpoint(address, options.probe_port));
            spawn([self = shared_from_this()] { return self->probe_loop(); });
        }
    }

    asio::ip::udp::endpoint announce_to;
    // The address a device announces from is the one its announcement gives, which clients
    // check; the kernel would pick another loopback address for a socket left unbound.
    asio::ip::address_v4 announce_from;

    void announce() {
        tuya::Json fields = tuya::Json::object();
        fields["ip"] = options.address;
        fields["gwId"] = options.device_id;
        fields["active"] = 2;
        fields["ability"] = 0;
        fields["mode"] = 0;
        fields["encrypt"] = options.version >= tuya::VERSION_3_3;
        fields["productKey"] = "dustelsim";
        fields["version"] = options.version.text();
        const std::string datagram = tuya::announcement_datagram(options.version.text(), fields);
        asio::ip::udp::socket socket(executor);
        std::error_code ec;
        socket.open(asio::ip::udp::v4(), ec);
        socket.set_option(asio::socket_base::broadcast(true), ec);
        socket.bind(asio::ip::udp::endpoint(announce_from, 0), ec);
        if (!ec) socket.send_to(asio::buffer(datagram), announce_to, 0, ec);
        if (ec)
            log(fmt::format("announcement to {} failed: {}", options.broadcast_address,
                            ec.message()));
    }

    asio::awaitable<void> announce_loop() {
        while (running) {
            announce();
            announcer.expires_after(options.broadcast_interval);
            std::error_code ec;
            co_await announcer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
    }

    asio::awaitable<void> probe_loop() {
        std::array<char, 1024> buffer{};
        asio::ip::udp::endpoint sender;
        while (running) {
            std::error_code ec;
            const std::size_t size = co_await probes.async_receive_from(
                asio::buffer(buffer), sender, asio::redirect_error(asio::use_awaitable, ec));
            if (!running || ec == asio::error::operation_aborted) co_return;
            if (ec) continue;
            try {
                // A probe decodes to no announcement; anything else here is not one.
                if (!tuya::decode_announcement(std::string_view(buffer.data(), size))) {
                    log(fmt::format("probe from {}; announcing", sender.address().to_string()));
                    announce();
                }
            } catch (const std::exception& e) {
                log(fmt::format("ignored a datagram on the probe port: {}", e.what()));
            }
        }
    }

    void stop() {
        running = false;
        std::error_code ignored;
        acceptor.close(ignored);
        ticker.cancel();
        announcer.cancel();
        probes.close(ignored);
        for (const auto& connection : std::vector(connections)) close_now(*connection);
    }

    asio::awaitable<void> accept_loop() {
        while (running) {
            std::error_code ec;
            tcp::socket socket =
                co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (!running) co_return;
            if (ec) {
                if (ec == asio::error::operation_aborted) co_return;
                log(fmt::format("accept failed: {}", ec.message()));
                // Out of descriptors, say: let connections end before trying again.
                asio::steady_timer pause(executor, std::chrono::milliseconds(100));
                co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                continue;
            }
            open_connection(std::move(socket));
        }
    }

    static std::string peer_of(const tcp::socket& socket) {
        std::error_code ec;
        const auto remote = socket.remote_endpoint(ec);
        if (ec) return "?";
        if (remote.address().is_v6())
            return fmt::format("[{}]:{}", remote.address().to_string(), remote.port());
        return fmt::format("{}:{}", remote.address().to_string(), remote.port());
    }

    void open_connection(tcp::socket socket) {
        if (options.single_client && !connections.empty()) {
            // The vacuum's own firmware does this: a second client is let in by the TCP stack
            // and dropped before it can say anything.
            ++refused;
            log(fmt::format("{} refused: one client at a time, and {} is connected",
                            peer_of(socket), connections.front()->peer));
            std::error_code ignored;
            socket.close(ignored);
            return;
        }
        auto connection = std::make_shared<Connection>(accepted++, std::move(socket));
        std::error_code ec;
        connection->socket.set_option(tcp::no_delay(true), ec);
        connection->peer = peer_of(connection->socket);
        if (sealed(options.version)) connection->session = std::make_unique<DeviceSession>(cipher);
        connections.push_back(connection);
        log(fmt::format("{} connected", connection->peer));
        spawn([self = shared_from_this(), connection] { return self->receive_loop(connection); });
        spawn([self = shared_from_this(), connection] { return self->write_loop(connection); });
    }

    asio::awaitable<void> receive_loop(std::shared_ptr<Connection> connection) {
        // A device splits its input at the suffix bytes, with a buffer of bounded size.
        for (;;) {
            std::error_code ec;
            const std::size_t size = co_await asio::async_read_until(
                connection->socket, asio::dynamic_buffer(connection->in, MAX_FRAME_SIZE),
                tuya::frame_suffix(options.version), asio::redirect_error(asio::use_awaitable, ec));
            if (connection->closed || connection->closing) co_return;
            if (ec) {
                if (ec == asio::error::not_found) {
                    log(fmt::format("{} <- over-long frame: no suffix in {} bytes",
                                    connection->peer, connection->in.size()));
                } else if (ec == asio::error::eof && !connection->in.empty()) {
                    log(fmt::format("{} closed in the middle of a frame ({} bytes unread)",
                                    connection->peer, connection->in.size()));
                } else if (ec != asio::error::eof) {
                    log(fmt::format("{} read failed: {}", connection->peer, ec.message()));
                }
                begin_close(*connection);
                co_return;
            }
            const std::string frame = connection->in.substr(0, size);
            connection->in.erase(0, size);
            handle_frame(*connection, frame);
            if (connection->closing) co_return;
        }
    }

    asio::awaitable<void> write_loop(std::shared_ptr<Connection> connection) {
        while (!connection->closed) {
            std::error_code ec;
            if (connection->queue.empty()) {
                if (connection->closing) {
                    close_now(*connection);
                    co_return;
                }
                connection->wake.expires_at(Clock::time_point::max());
                co_await connection->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                continue;
            }
            if (connection->queue.front().due > Clock::now()) {
                connection->wake.expires_at(connection->queue.front().due);
                co_await connection->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                continue;
            }
            Outgoing next = std::move(connection->queue.front());
            connection->queue.pop_front();
            log(next.log_line);
            co_await asio::async_write(connection->socket, asio::buffer(next.bytes),
                                       asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                if (!connection->closed)
                    log(fmt::format("{} write failed: {}", connection->peer, ec.message()));
                // A client that closes right after its last commands has sent them all: like a
                // device, keep reading to the end of its stream, which closes the connection.
                connection->write_failed = true;
                connection->queue.clear();
            }
        }
    }

    asio::awaitable<void> tick_loop() {
        while (running) {
            ticker.expires_at(state.next_change());
            std::error_code ec;
            co_await ticker.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (!running) co_return;
            const tuya::Json changes = state.advance(Clock::now());
            if (!changes.empty()) broadcast_report(changes);
        }
    }

    void begin_close(Connection& connection) {
        if (connection.closing || connection.closed) return;
        connection.closing = true;
        connection.wake.cancel();
    }

    void close_now(Connection& connection) {
        if (connection.closed) return;
        connection.closing = true;
        connection.closed = true;
        std::error_code ignored;
        connection.socket.shutdown(tcp::socket::shutdown_both, ignored);
        connection.socket.close(ignored);
        connection.wake.cancel();
        connection.queue.clear();
        std::erase_if(connections, [&](const auto& c) { return c.get() == &connection; });
        log(fmt::format("{} disconnected", connection.peer));
    }

    void handle_frame(Connection& connection, std::string_view frame) {
        if (connection.session) {
            handle_sealed_frame(connection, frame);
            return;
        }
        std::optional<tuya::Message> decoded;
        try {
            decoded.emplace(read_client_frame(frame, cipher, options.version < tuya::VERSION_3_3));
        } catch (const std::exception& e) {
            // Whatever a client sends, the vacuum stays up.
            ++invalid;
            log(fmt::format("{} <- invalid frame of {} bytes, skipped: {}", connection.peer,
                            frame.size(), e.what()));
            return;
        }
        const tuya::Message& message = *decoded;
        log(fmt::format("{} <- {}", connection.peer, message.repr()));
        if (options.keep_received) received.push_back({connection.index, message});
        ++connection.frames;
        if (faults.close_after != 0 && connection.frames >= faults.close_after) {
            log(fmt::format("{} closing after {} frames", connection.peer, connection.frames));
            begin_close(connection);
            return;
        }
        switch (message.command) {
            case tuya::Message::PING_COMMAND:
                if (!faults.no_pongs)
                    send(connection, tuya::Message::PING_COMMAND, message.sequence, nullptr);
                break;
            case tuya::Message::GET_COMMAND:
                if (faults.no_status_replies) break;
                send(connection, tuya::Message::GET_COMMAND, message.sequence,
                     with_device_id(state.dps()));
                break;
            case tuya::Message::SET_COMMAND:
                handle_set(connection, message);
                break;
            default:
                break;
        }
    }

    // 3.4 and up: the session key agreement first, then the commands of those versions.
    void handle_sealed_frame(Connection& connection, std::string_view frame) {
        DeviceSession& session = *connection.session;
        tuya::SealedFrame opened;
        try {
            opened = session.open(frame);
        } catch (const std::exception& e) {
            ++invalid;
            log(fmt::format("{} <- invalid frame of {} bytes, skipped: {}", connection.peer,
                            frame.size(), e.what()));
            // A client with another local key starts the agreement all the same; a device
            // answers it, and the client finds the proof wrong.
            const auto [sequence, command] = sealed_header(frame);
            if (!session.agreed() && command == tuya::SESSION_KEY_START)
                answer_key_start(connection, sequence, std::string(tuya::NONCE_LENGTH, '\0'));
            return;
        }
        const bool agreement =
            opened.command == tuya::SESSION_KEY_START || opened.command == tuya::SESSION_KEY_FINISH;
        // The agreement's payloads are nonces and proofs: they are kept out of the log.
        const tuya::Message message(opened.command,
                                    agreement ? tuya::Json() : sealed_payload(opened.payload),
                                    opened.sequence);
        log(fmt::format("{} <- {}", connection.peer, message.repr()));
        if (options.keep_received) received.push_back({connection.index, message});
        ++connection.frames;
        if (faults.close_after != 0 && connection.frames >= faults.close_after) {
            log(fmt::format("{} closing after {} frames", connection.peer, connection.frames));
            begin_close(connection);
            return;
        }
        if (opened.command == tuya::SESSION_KEY_START) {
            answer_key_start(connection, opened.sequence, opened.payload);
            return;
        }
        if (opened.command == tuya::SESSION_KEY_FINISH) {
            if (session.finish(opened.payload)) {
                log(fmt::format("{} agreed a session key", connection.peer));
            } else {
                log(fmt::format("{} proved another local key; closing", connection.peer));
                begin_close(connection);
            }
            return;
        }
        if (!session.agreed()) {
            log(fmt::format("{} sent command {} before agreeing a session key; ignored",
                            connection.peer, opened.command));
            return;
        }
        switch (opened.command) {
            case tuya::Message::PING_COMMAND:
                if (!faults.no_pongs)
                    send(connection, tuya::Message::PING_COMMAND, opened.sequence, nullptr);
                break;
            case tuya::Message::GET_COMMAND_NEW:
                if (faults.no_status_replies) break;
                send(connection, tuya::Message::GET_COMMAND_NEW, opened.sequence,
                     status_payload(state.dps()));
                break;
            case tuya::Message::SET_COMMAND_NEW:
                handle_set(connection, message);
                break;
            default:
                break;
        }
    }

    // The sequence and command of a sealed frame, from its header in the clear.
    std::pair<std::uint32_t, std::uint32_t> sealed_header(std::string_view frame) const {
        const std::size_t at = options.version >= tuya::VERSION_3_5 ? 6 : 4;
        if (frame.size() < at + 8) return {0, 0};
        return {tuya::read_word(frame, at), tuya::read_word(frame, at + 4)};
    }

    tuya::Json sealed_payload(std::string_view plain) const {
        const std::string version = options.version.text();
        if (plain.size() >= 15 && plain.starts_with(version)) plain.remove_prefix(15);
        if (plain.empty()) return nullptr;
        try {
            return tuya::read_json(plain);
        } catch (const std::invalid_argument&) {
            return tuya::byte_string(plain);
        }
    }

    void answer_key_start(Connection& connection, std::uint32_t sequence,
                          std::string_view client_nonce) {
        if (faults.silent || connection.closing) return;
        Outgoing out;
        out.log_line = fmt::format("{} -> command {} of the session key agreement", connection.peer,
                                   tuya::SESSION_KEY_RESPONSE);
        out.bytes = connection.session->seal(
            reply_sequence(connection, sequence), tuya::SESSION_KEY_RESPONSE,
            connection.session->respond(client_nonce, faults.wrong_key_proof));
        enqueue(connection, std::move(out));
    }

    std::uint32_t reply_sequence(Connection& connection, std::uint32_t request) {
        return options.own_sequence ? ++connection.counter : request;
    }

    // Devices of 3.5 answer the status query in the wrapper of their reports, older ones with
    // the data points alone: a client meets both.
    tuya::Json status_payload(const tuya::Json& dps) const {
        if (options.version >= tuya::VERSION_3_5) return report_payload(dps);
        tuya::Json payload = tuya::Json::object();
        payload["dps"] = dps;
        return payload;
    }

    static tuya::Json report_payload(const tuya::Json& dps) {
        tuya::Json data = tuya::Json::object();
        data["dps"] = dps;
        tuya::Json payload = tuya::Json::object();
        payload["protocol"] = 4;
        payload["t"] = unix_seconds();
        payload["data"] = std::move(data);
        return payload;
    }

    void handle_set(Connection& connection, const tuya::Message& message) {
        const bool current = sealed(options.version);
        send(connection, current ? tuya::Message::SET_COMMAND_NEW : tuya::Message::SET_COMMAND,
             message.sequence, nullptr, faults.refuse_sets);
        if (faults.refuse_sets != 0) return;
        const tuya::Json* dps = tuya::reported_data_points(message.payload, current);
        if (dps == nullptr) return;
        const tuya::Json changes = state.apply_set(*dps, Clock::now());
        ticker.cancel();
        if (!changes.empty()) broadcast_report(changes);
    }

    tuya::Json with_device_id(const tuya::Json& dps) const {
        tuya::Json payload = tuya::Json::object();
        payload["devId"] = options.device_id;
        payload["dps"] = dps;
        return payload;
    }

    void broadcast_report(const tuya::Json& dps) {
        const tuya::Json payload =
            sealed(options.version) ? report_payload(dps) : with_device_id(dps);
        // Reports are the device's own initiative; they carry no request's sequence.
        for (const auto& connection : connections)
            send(*connection, tuya::Message::GRATUITOUS_UPDATE, 0, payload);
    }

    void send(Connection& connection, std::uint32_t command, std::uint32_t sequence,
              const tuya::Json& payload, std::uint32_t return_code = 0) {
        if (faults.silent || connection.closing) return;
        if (connection.session) {
            send_sealed(connection, command, sequence, payload, return_code);
            return;
        }
        const tuya::Message shown(command, payload, sequence);
        Outgoing out;
        out.log_line = sent_line(connection, shown, return_code);
        if (faults.over_long > 0) {
            --faults.over_long;
            out.bytes = over_long_frame(sequence, command, options.device_id);
            out.log_line +=
                fmt::format(" sent as an over-long frame of {} bytes", out.bytes.size());
        } else if (faults.undecodable > 0) {
            --faults.undecodable;
            out.bytes = device_frame(sequence, command, UNDECODABLE_PAYLOAD);
            out.log_line += " sent with an undecodable payload";
        } else {
            out.bytes = device_frame(sequence, command,
                                     device_payload(cipher, command, shown.payload, faults.plain),
                                     return_code);
            if (faults.bad_crc > 0) {
                --faults.bad_crc;
                // The CRC word sits just before the suffix.
                out.bytes[out.bytes.size() - tuya::MESSAGE_SUFFIX_SIZE] ^= 0x01;
                out.log_line += " sent with a bad CRC";
            }
        }
        enqueue(connection, std::move(out));
    }

    void send_sealed(Connection& connection, std::uint32_t command, std::uint32_t sequence,
                     const tuya::Json& payload, std::uint32_t return_code) {
        // Reports are the device's own initiative and carry its counter whatever the mode.
        if (command != tuya::Message::GRATUITOUS_UPDATE)
            sequence = reply_sequence(connection, sequence);
        const tuya::Message shown(command, payload, sequence);
        Outgoing out;
        out.log_line = sent_line(connection, shown, return_code);
        std::string plain;
        if (command == tuya::Message::GRATUITOUS_UPDATE)
            plain = report_header(options.version, ++connection.counter);
        if (!payload.is_null()) plain += tuya::compact_json(payload);
        if (faults.over_long > 0) {
            --faults.over_long;
            out.bytes = over_long_frame(sequence, command, options.device_id);
            out.log_line +=
                fmt::format(" sent as an over-long frame of {} bytes", out.bytes.size());
        } else if (faults.undecodable > 0) {
            --faults.undecodable;
            out.bytes = connection.session->seal(sequence, command, UNDECODABLE_PAYLOAD);
            out.log_line += " sent with an undecodable payload";
        } else {
            out.bytes = connection.session->seal(sequence, command, plain, return_code);
            if (faults.bad_crc > 0) {
                --faults.bad_crc;
                // The last byte of the HMAC or tag, just before the suffix.
                out.bytes[out.bytes.size() - 5] ^= 0x01;
                out.log_line += options.version >= tuya::VERSION_3_5 ? " sent with a bad tag"
                                                                     : " sent with a bad HMAC";
            }
        }
        enqueue(connection, std::move(out));
    }

    static std::string sent_line(const Connection& connection, const tuya::Message& shown,
                                 std::uint32_t return_code) {
        std::string line = fmt::format("{} -> {}", connection.peer, shown.repr());
        if (return_code != 0) line += fmt::format(" with return code {}", return_code);
        return line;
    }

    void enqueue(Connection& connection, Outgoing out) {
        if (connection.write_failed) return;
        out.due = Clock::now() + faults.delay;
        connection.queue.push_back(std::move(out));
        connection.wake.cancel();
    }

    void push_report(const tuya::Json& dps) {
        if (!dps.is_object())
            throw std::invalid_argument("A report carries an object of data points");
        state.assign(dps, Clock::now());
        ticker.cancel();
        broadcast_report(dps);
    }

    void send_raw(std::string bytes, std::optional<std::size_t> index) {
        for (const auto& connection : connections) {
            if (connection->closing || connection->write_failed ||
                (index && connection->index != *index))
                continue;
            Outgoing out;
            out.log_line = fmt::format("{} -> {} raw bytes", connection->peer, bytes.size());
            out.bytes = bytes;
            out.due = Clock::now();
            // Ahead of the frames a delay still holds back, so that a test can put bytes
            // before an answer that is due.
            const auto held =
                std::find_if(connection->queue.begin(), connection->queue.end(),
                             [&](const Outgoing& queued) { return queued.due > out.due; });
            connection->queue.insert(held, std::move(out));
            connection->wake.cancel();
        }
    }
};

Simulator::Simulator(asio::any_io_executor executor, SimulatorOptions options)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(options))) {}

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
void Simulator::close_connections() {
    for (const auto& connection : std::vector(impl_->connections)) impl_->begin_close(*connection);
}

}  // namespace dustel::sim
