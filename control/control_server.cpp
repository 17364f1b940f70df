/*
 * Accepts local clients on a socket file, checks who they are, and answers their requests from the
 * vacuum service. Opening binds the file, hands its descriptor to the acceptor, subscribes to the
 * service's reports and starts the accept loop, which turns each admitted connection into a peer.
 * A peer calls back with each parsed request and once more when it has closed, which takes it off
 * the lists. Reports go out to the peers that asked to watch. The lists have no lock: they rely on
 * everything running on the service's executor.
 */
#include "control/control_server.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <exception>
#include <map>
#include <vector>

#include "control/control_peer.hpp"
#include "control/control_socket_file.hpp"
#include "formats/socket_path.hpp"
#include "formats/state_json.hpp"
#include "service/vacuum_service.hpp"
#include "tuya/client/background.hpp"
#include "tuya/client/use_tuple.hpp"
#include "tuya/codec/json_writer.hpp"
#include "tuya/codec/log.hpp"

namespace dustel::control {
namespace {

using asio::local::stream_protocol;

// True only for ENOENT. A directory that cannot be examined for another reason, such as EACCES,
// counts as present, so opening goes on and the trouble is logged as an error instead of passing
// quietly.
bool missing(std::string_view directory) {
    struct stat status {};
    return ::stat(std::string(directory).c_str(), &status) != 0 && errno == ENOENT;
}

// The same user, or root: anyone else is as far from the vacuum as from the local key.
bool may_control(stream_protocol::socket& socket, std::string& who) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    // The kernel supplies these credentials, so the client cannot choose the uid it is judged by.
    // When they cannot be read, the client is refused.
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
        who = "a client whose credentials cannot be read";
        return false;
    }
    who = "a client of uid " + std::to_string(credentials.uid);
    // With dustel running as uid 990, clients of uid 990 and 0 pass and one of uid 1000 is
    // refused.
    return credentials.uid == ::geteuid() || credentials.uid == 0;
}

}  // namespace

// Held by shared_ptr so that callbacks can keep a weak reference and find out whether the server
// is still there. A request being served holds a strong one, so this object can outlive the
// ControlServer until that request ends.
struct ControlServer::Impl : std::enable_shared_from_this<Impl> {
    Impl(service::VacuumService& service, const ControlLimits& limits, bool debug)
        : service(service),
          executor(service.vacuum()->executor()),
          limits(limits),
          debug(debug),
          acceptor(executor) {}

    service::VacuumService& service;
    SetObserver set_observer;
    std::map<std::string, Handler, std::less<>> handlers;
    asio::any_io_executor executor;
    const ControlLimits limits;
    const bool debug;
    stream_protocol::acceptor acceptor;
    std::optional<ControlSocketFile> file;
    tuya::Subscription reports;
    // The owning list, whose size is checked against the client limit. Watchers below are a
    // subset, held weakly so that a closed peer is not kept alive by its watch.
    std::vector<std::shared_ptr<ControlPeer>> peers;
    std::vector<std::weak_ptr<ControlPeer>> watchers;
    std::string path;
    bool running = false;

    bool open(const std::optional<std::string>& configured, std::string_view default_directory) {
        // Only the default place may be absent quietly; a configured path goes on to the checks
        // below, and its failure is an error.
        if (!configured && missing(default_directory)) {
            tuya::log::debug("No control socket: {} does not exist; running without it",
                             default_directory);
            return false;
        }
        try {
            path = formats::control_socket_path(configured, service.vacuum()->device_id(),
                                                default_directory);
        } catch (const std::invalid_argument& e) {
            tuya::log::error("Cannot open the control socket: {}; running without it", e.what());
            return false;
        }
        std::string why;
        // The client limit doubles as the listen backlog, so with the default of 32 about as many
        // connections can queue in the kernel as can be served.
        file = bind_control_socket(path, static_cast<int>(limits.max_clients), why);
        if (!file) {
            tuya::log::error("Cannot open the control socket {}: {}; running without it", path,
                             why);
            return false;
        }
        std::error_code ec;
        // Once assigned, the descriptor belongs to the acceptor, and stop() closes it there. If
        // the assignment fails it is still ours, so it is closed by hand and the file removed.
        acceptor.assign(stream_protocol(), file->descriptor, ec);
        if (ec) {
            tuya::log::error("Cannot open the control socket {}: {}; running without it", path,
                             ec.message());
            ::close(file->descriptor);
            remove_control_socket(*file);
            file.reset();
            return false;
        }
        // Must be set before the accept loop starts, since the loop ends as soon as it finds this
        // false.
        running = true;
        // Passes the vacuum's reports on to the watchers, as they come.
        reports =
            service.watch_reports([weak = weak_from_this()](const service::ReportEvent& report) {
                if (const auto self = weak.lock()) self->forward(report);
            });
        tuya::log::debug("Control socket listening on {}", path);
        tuya::spawn(executor, shared_from_this(), accept_loop());
        return true;
    }

    void stop() {
        if (!running) return;
        // Cleared before the acceptor closes, so that the accept this aborts finds the server
        // stopped and ends the loop.
        running = false;
        std::error_code ignored;
        acceptor.close(ignored);
        reports.reset();
        // Walks a copy, because close_now() calls back into forget(), which erases the peer from
        // the list.
        for (const auto& peer : std::vector(peers)) peer->close_now();
        peers.clear();
        watchers.clear();
        // Removes the file only if the path still leads to the same device and inode, so a socket
        // that has since taken its place is left alone.
        remove_control_socket(*file);
        tuya::log::debug("Control socket {} closed", path);
    }

    asio::awaitable<void> accept_loop() {
        while (running) {
            auto [ec, socket] = co_await acceptor.async_accept(tuya::use_tuple);
            if (!running) co_return;
            if (ec) {
                if (ec == asio::error::operation_aborted) co_return;
                // Out of descriptors, say: let clients end before taking more.
                tuya::log::debug("Control socket: accept failed: {}", ec.message());
                // The connection that could not be accepted may still be waiting, and an immediate
                // retry would fail again and keep the event loop busy. A stop during the pause is
                // noticed by the loop condition.
                asio::steady_timer pause(executor, std::chrono::milliseconds(100));
                co_await pause.async_wait(tuya::use_tuple);
                continue;
            }
            admit(std::move(socket));
        }
    }

    void admit(stream_protocol::socket socket) {
        std::string who;
        std::error_code ignored;
        if (!may_control(socket, who)) {
            tuya::log::warning("Control socket: refused {}: only dustel's user and root may use it",
                               who);
            socket.close(ignored);
            return;
        }
        // With a limit of 32, the 32nd client finds 31 in the list and is admitted; the 33rd finds
        // 32 and is turned away.
        if (peers.size() >= limits.max_clients) {
            // Told without waiting: the line fits an empty socket buffer, or is not sent at all.
            const std::string line =
                formats::error_reply("too many clients at once (" +
                                     std::to_string(limits.max_clients) + "); try again shortly") +
                "\n";
            socket.non_blocking(true, ignored);
            socket.write_some(asio::buffer(line), ignored);
            socket.close(ignored);
            tuya::log::debug("Control socket: refused {}: too many clients", who);
            return;
        }
        // A strong reference in the handlers would form a cycle, server to peer to handler to
        // server, and none of them would be freed.
        const std::weak_ptr<Impl> weak = weak_from_this();
        auto peer = std::make_shared<ControlPeer>(
            std::move(socket), limits,
            [weak](std::shared_ptr<ControlPeer> peer,
                   formats::Request request) -> asio::awaitable<void> {
                if (const auto self = weak.lock()) co_await self->serve(peer, std::move(request));
            },
            [weak](const ControlPeer* peer) {
                if (const auto self = weak.lock()) self->forget(peer);
            },
            served_ops());
        // Listed before it starts, so that its close handler always has an entry to remove.
        peers.push_back(peer);
        tuya::log::debug("Control socket: {} connected ({} at once)", who, peers.size());
        peer->start();
    }

    void forget(const ControlPeer* peer) {
        std::erase_if(peers, [peer](const auto& p) { return p.get() == peer; });
        // Also sweeps out watchers whose peer is already gone.
        std::erase_if(watchers, [peer](const auto& w) {
            const auto p = w.lock();
            return !p || p.get() == peer;
        });
    }

    asio::awaitable<void> serve(std::shared_ptr<ControlPeer> peer, formats::Request request) {
        if (std::holds_alternative<formats::StatusRequest>(request)) {
            peer->send(status_line());
        } else if (auto* set = std::get_if<formats::SetRequest>(&request)) {
            // The peer is kept alive by the call; a stop meanwhile closes it, and then the
            // reply goes nowhere.
            const std::string reply = co_await serve_set(std::move(set->dps));
            peer->send(reply);
        } else if (const auto* served = std::get_if<formats::ServedRequest>(&request)) {
            peer->send(serve_own(*served));
        } else {
            // What remains is a watch. A peer refuses further requests once it watches, so it
            // enters the list at most once.
            peer->watch();
            watchers.push_back(peer);
            // The first line is the whole state, as after a connect; reports follow.
            const service::VacuumState state = service.state();
            // While nothing is known of the vacuum yet, no first line is sent, and the client's
            // first line is the next report.
            if (!state.dps.empty())
                peer->send(
                    formats::report_json(formats::utc_timestamp(std::chrono::system_clock::now()),
                                         state.dps, link(state)));
        }
    }

    // Each peer gets its own copy when it is admitted, so an op added later is unknown to clients
    // already connected.
    std::vector<std::string> served_ops() const {
        std::vector<std::string> ops;
        for (const auto& [op, handler] : handlers) ops.push_back(op);
        return ops;
    }

    // The peer parsed the request against the ops of this server: its handler is there.
    std::string serve_own(const formats::ServedRequest& served) const {
        // Whatever the handler throws becomes an error reply, so one failed request does not end
        // the connection.
        try {
            return tuya::compact_json(handlers.at(served.op)(served.request));
        } catch (const std::exception& e) {
            return formats::error_reply(e.what());
        }
    }

    static formats::LinkState link(const service::VacuumState& state) {
        return {state.connected, state.last_heard};
    }

    std::string status_line() const {
        const service::VacuumState state = service.state();
        return formats::status_json(state.device_id, state.address, state.version.text(), state.dps,
                                    link(state));
    }

    asio::awaitable<std::string> serve_set(tuya::Json dps) {
        // Answered before anything is sent and before the observer is involved, so a set refused
        // here is not reported to it.
        if (debug)
            co_return formats::error_reply("dustel runs in debug mode and sends no commands");
        // The values are moved into the send below, so a copy is kept for the observer, and only
        // when there is one.
        const tuya::Json sent = set_observer ? dps : tuya::Json();
        service::Outcome outcome;
        try {
            outcome = co_await service.async_set(std::move(dps));
        } catch (const std::exception& e) {
            // The observer hears of a failed send too, before the client gets its error reply.
            if (set_observer) set_observer(sent, {.kind = service::Outcome::Kind::not_connected});
            co_return formats::error_reply(e.what());
        }
        if (set_observer) set_observer(sent, outcome);
        switch (outcome.kind) {
            case service::Outcome::Kind::acknowledged:
                // The reply is dereferenced unchecked: an acknowledged outcome must carry one. The
                // other kinds do not touch it.
                co_return formats::acknowledgement_reply(*outcome.reply);
            case service::Outcome::Kind::refused:
                co_return formats::refusal_reply(outcome.return_code);
            default:
                co_return formats::error_reply(service::outcome_text(outcome));
        }
    }

    void forward(const service::ReportEvent& report) {
        // Spares building the JSON line when nobody listens. Otherwise it is built once and the
        // same text goes to each watcher, with the report's own time but the link state of this
        // moment.
        if (watchers.empty()) return;
        const std::string line =
            formats::report_json(formats::utc_timestamp(report.time), report.dps,
                                 formats::LinkState{service.connected(), service.last_heard()});
        // A watcher dropped for not reading leaves the list while it is walked.
        for (const auto& watcher : std::vector(watchers))
            if (const auto peer = watcher.lock()) peer->send(line);
    }
};

ControlServer::ControlServer(service::VacuumService& service, ControlLimits limits, bool debug)
    : impl_(std::make_shared<Impl>(service, limits, debug)) {}

ControlServer::~ControlServer() {
    // Stopping is explicit because releasing impl_ may not destroy it while a request is still
    // being served.
    impl_->stop();
}

bool ControlServer::open(const std::optional<std::string>& configured,
                         std::string_view default_directory) {
    return impl_->open(configured, default_directory);
}

void ControlServer::stop() {
    impl_->stop();
}

void ControlServer::on_set(SetObserver observer) {
    impl_->set_observer = std::move(observer);
}

void ControlServer::serve(std::string op, Handler handler) {
    // A second handler for the same op replaces the first, also for clients already connected,
    // since the handler is looked up at each request.
    impl_->handlers[std::move(op)] = std::move(handler);
}

const std::string& ControlServer::path() const {
    // Empty until open() has worked out a path; it keeps its value after a stop.
    return impl_->path;
}

std::size_t ControlServer::clients() const {
    return impl_->peers.size();
}

}  // namespace dustel::control
