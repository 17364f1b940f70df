/*
 * Runs libmicrohttpd on the Asio loop and turns its C callbacks into HttpHandler calls. start()
 * opens the daemon and watches its epoll descriptor; from then on run() lets the library work and
 * arm() waits for its next event or timeout. on_accept() and on_connection() use and keep the
 * counts per client, and on_request() gathers a request until answer() queues a response, opens a
 * stream or suspends the connection for a coroutine. The callbacks share the Impl's tables without
 * locks, so everything must run on the loop. stop() resumes what is suspended before it ends the
 * daemon.
 */
#include "daemon/http/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstring>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <unordered_map>

#include "daemon/http/client_group.hpp"
#include "daemon/http/connection_share.hpp"
#include "daemon/http/event_text.hpp"
#include "daemon/http/log.hpp"
#include "daemon/http/rate_limiter.hpp"
#include "daemon/http/server_impl.hpp"

namespace dustel::web {

// -1 when the library has no descriptor to give; callers test for that before using it.
int connection_fd(MHD_Connection* connection) {
    const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    return info == nullptr ? -1 : info->connect_fd;
}

namespace {

using Clock = std::chrono::steady_clock;

// The address of a socket's end, an IPv4 client of the dual-stack socket as the IPv4 address it
// is; unspecified for what is neither.
asio::ip::address socket_address(const sockaddr* address) {
    if (address == nullptr) return {};
    if (address->sa_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
        return asio::ip::address_v4(ntohl(v4.s_addr));
    }
    if (address->sa_family == AF_INET6) {
        asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr,
                    bytes.size());
        return plain_address(asio::ip::address_v6(bytes));
    }
    return {};
}

std::string local_address(MHD_Connection* connection) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    const int fd = connection_fd(connection);
    if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return {};
    return socket_address(reinterpret_cast<const sockaddr*>(&address)).to_string();
}

MHD_Result collect_field(void* cls, MHD_ValueKind, const char* key, const char* value) {
    // A name sent without a value is kept, with an empty one; MHD_YES asks the library for the
    // next field.
    static_cast<HttpFields*>(cls)->emplace_back(key, value == nullptr ? "" : value);
    return MHD_YES;
}

void log_from_library(void*, const char* format, va_list arguments) {
    char line[512];
    std::vsnprintf(line, sizeof line, format, arguments);
    std::string_view text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    web_log.debug("web server: {}", text);
}

}  // namespace

void HttpServer::Impl::start() {
    if (daemon_ != nullptr) return;
    sockaddr_storage address{};
    // No threading flag is set, so the library starts no thread and its callbacks run inside
    // MHD_run() and MHD_stop_daemon(). Suspending a connection, which streams and deferred answers
    // rely on, is allowed only with MHD_ALLOW_SUSPEND_RESUME.
    unsigned flags = MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
    if (options_.address.is_v6()) {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(options_.port);
        const auto bytes = options_.address.to_v6().to_bytes();
        std::memcpy(&v6.sin6_addr, bytes.data(), bytes.size());
        // Every address means IPv4 too: libmicrohttpd then turns IPV6_V6ONLY off, whatever the
        // system's default, and IPv4 clients arrive as ::ffff:a.b.c.d.
        flags |= options_.address.is_unspecified() ? MHD_USE_DUAL_STACK : MHD_USE_IPv6;
    } else {
        auto& v4 = reinterpret_cast<sockaddr_in&>(address);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(options_.port);
        const auto bytes = options_.address.to_v4().to_bytes();
        std::memcpy(&v4.sin_addr, bytes.data(), bytes.size());
    }
    const HttpLimits& limits = options_.limits;
    // libmicrohttpd's own connection limit stays above ours, so that the connections over ours
    // are accepted and closed at once instead of waiting in the listen queue.
    daemon_ = MHD_start_daemon(
        flags, options_.port, &Impl::on_accept, this, &Impl::on_request, this, MHD_OPTION_SOCK_ADDR,
        reinterpret_cast<const sockaddr*>(&address), MHD_OPTION_CONNECTION_MEMORY_LIMIT,
        limits.connection_memory, MHD_OPTION_CONNECTION_LIMIT, limits.max_connections * 2 + 4,
        MHD_OPTION_CONNECTION_TIMEOUT, limits.idle_timeout_seconds, MHD_OPTION_LISTEN_BACKLOG_SIZE,
        64u, MHD_OPTION_STRICT_FOR_CLIENT, 1, MHD_OPTION_NOTIFY_CONNECTION, &Impl::on_connection,
        this, MHD_OPTION_NOTIFY_COMPLETED, &Impl::on_completed, this, MHD_OPTION_EXTERNAL_LOGGER,
        &log_from_library, nullptr, MHD_OPTION_END);
    if (daemon_ == nullptr) {
        // libmicrohttpd does not say why; bind() itself does.
        const int error = errno != 0 ? errno : EADDRNOTAVAIL;
        // EADDRNOTAVAIL stands in when errno is 0, so that the exception does not carry a success
        // code.
        throw std::system_error(error, std::generic_category(),
                                "cannot listen on " + options_.address.to_string() + ":" +
                                    std::to_string(options_.port));
    }
    // With port 0 the system picks a free one, so the port is read back for port().
    const auto* port = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
    port_ = port == nullptr ? options_.port : port->port;
    const auto* epoll = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_EPOLL_FD);
    epoll_fd_ = epoll->epoll_fd;
    // Asio's descriptor closes what it holds; libmicrohttpd closes its own.
    const int copy = ::fcntl(epoll_fd_, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        // The daemon already runs here, so it is ended before throwing; errno is saved first
        // because stop() may change it.
        const int error = errno;
        stop();
        throw std::system_error(error, std::generic_category(), "cannot watch the web server");
    }
    epoll_.emplace(executor_, copy);
    arm();
    keep_alive();
}

// --- the loop -------------------------------------------------------------------------------

void HttpServer::Impl::schedule_run() {
    // Posts a run instead of calling it, since callers may themselves be inside a library
    // callback, where MHD_run() must not be entered again. Requests made before the posted run
    // begins share it; the flag is cleared before run(), so one made during it posts another.
    if (run_posted_ || daemon_ == nullptr) return;
    run_posted_ = true;
    asio::post(executor_, [self = shared_from_this()] {
        self->run_posted_ = false;
        self->run();
    });
}

void HttpServer::Impl::run() {
    if (daemon_ == nullptr) return;
    MHD_run(daemon_);
    arm();
}

// Decides what brings about the next run: at once when work is left, else the descriptor becoming
// readable or the library's timeout, whichever comes first.
void HttpServer::Impl::arm() {
    if (daemon_ == nullptr) return;
    // One wait is outstanding at a time; waiting_ falls when it completes, also on error.
    if (!waiting_) {
        waiting_ = true;
        epoll_->async_wait(asio::posix::descriptor_base::wait_read,
                           [self = shared_from_this()](std::error_code error) {
                               self->waiting_ = false;
                               if (!error) self->run();
                           });
    }
    // Asio watches the descriptor edge-triggered: readiness that was already there when the
    // wait began (events libmicrohttpd left for its next run) raises no edge, so it is looked
    // for here.
    pollfd ready{epoll_fd_, POLLIN, 0};
    MHD_UNSIGNED_LONG_LONG timeout = 0;
    const bool timed = MHD_get_timeout(daemon_, &timeout) == MHD_YES;
    if ((timed && timeout == 0) || ::poll(&ready, 1, 0) > 0) {
        schedule_run();
        return;
    }
    if (!timed) {
        timer_.cancel();
        return;
    }
    // Setting a new expiry cancels the wait of an earlier arm(), whose handler then gets an error
    // and does not run the library.
    timer_.expires_after(std::chrono::milliseconds(timeout));
    timer_.async_wait([self = shared_from_this()](std::error_code error) {
        if (!error) self->run();
    });
}

void HttpServer::Impl::keep_alive() {
    keepalive_.expires_after(options_.limits.stream_keepalive);
    keepalive_.async_wait([self = shared_from_this()](std::error_code error) {
        if (error || self->daemon_ == nullptr) return;
        self->broadcast(KEEPALIVE_TEXT);
        self->keep_alive();
    });
}

// --- connections ----------------------------------------------------------------------------

MHD_Result HttpServer::Impl::on_accept(void* cls, const sockaddr* address, socklen_t) {
    auto& self = *static_cast<Impl*>(cls);
    const HttpLimits& limits = self.options_.limits;
    if (self.stopping_) return MHD_NO;
    // This connection is not counted yet; on_connection() does that once it has started. With 64
    // places and 3 held, 57 open leave 7 free, more than 2 * 3, so a fourth is let in if the
    // client's cap allows it; at 58 open it is refused.
    const std::size_t open = self.connections_.size();
    const std::string group = client_group(socket_address(address));
    const auto found = self.by_client_.find(group);
    const std::size_t held = found == self.by_client_.end() ? 0 : found->second;
    if (!may_open_connection(held, open, limits.max_connections,
                             limits.max_connections_per_client)) {
        web_log.debug("web server: refused a connection from {}: it holds {} of the {} open", group,
                      held, open);
        return MHD_NO;
    }
    return MHD_YES;
}

void HttpServer::Impl::on_connection(void* cls, MHD_Connection* connection, void** socket_context,
                                     MHD_ConnectionNotificationCode code) {
    auto& self = *static_cast<Impl*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
        const auto address = socket_address(info == nullptr ? nullptr : info->client_addr);
        // The library hands the pointer to this entry back when the connection closes, so the
        // entry must stay at its address until the erase below.
        Connection& context = self.connections_[connection];
        context.connection = connection;
        context.client = address.to_string();
        context.group = client_group(address);
        *socket_context = &context;
        ++self.by_client_[context.group];
        self.expect_request(context);
        return;
    }
    auto* context = static_cast<Connection*>(*socket_context);
    if (context == nullptr) return;
    *socket_context = nullptr;
    // The group is read from the context, so the count goes down before the entry is erased. A
    // count that reaches 0 is removed, which keeps by_client_ to clients with open connections.
    if (const auto found = self.by_client_.find(context->group);
        found != self.by_client_.end() && --found->second == 0)
        self.by_client_.erase(found);
    self.connections_.erase(connection);
}

HttpServer::Impl::Connection* HttpServer::Impl::connection_of(MHD_Connection* connection) {
    const auto found = connections_.find(connection);
    return found == connections_.end() ? nullptr : &found->second;
}

// Asked of a connection whose answer is awaited: libmicrohttpd does not watch a suspended one,
// so the socket is asked directly whether the client has closed its end.
bool HttpServer::Impl::present(MHD_Connection* connection) {
    // The handle may belong to a connection that is gone, so it is looked up before the library is
    // asked about it.
    if (daemon_ == nullptr || connection_of(connection) == nullptr) return false;
    const int fd = connection_fd(connection);
    if (fd < 0) return false;
    char byte = 0;
    // MSG_PEEK leaves the byte for the library to read. 0 means the client closed its end; the
    // errors listed below mean only that nothing has arrived.
    const ssize_t peeked = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked > 0) return true;
    return peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}

// --- the request deadline -------------------------------------------------------------------

void HttpServer::Impl::expect_request(Connection& connection) {
    // The time covers the whole request, headers and body, so sending slowly but steadily does not
    // extend it as it would an idle timeout.
    connection.deadline = Clock::now() + options_.limits.request_deadline;
    // Every deadline set later lies no earlier than those set before it: the timer only needs
    // arming when it is idle.
    if (deadline_armed_ == Clock::time_point::max()) watch_deadlines();
}

// Cuts the connections whose time is up and sets the timer for the earliest deadline left. With a
// deadline of 10 s and connections from second 0 and second 4, it fires at 10, cuts the first if
// its request is still incomplete, and is set for 14.
void HttpServer::Impl::watch_deadlines() {
    deadline_armed_ = Clock::time_point::max();
    if (daemon_ == nullptr) return;
    const auto now = Clock::now();
    auto next = Clock::time_point::max();
    for (auto& [handle, connection] : connections_) {
        // A cut connection stays listed until the library closes it, and max() marks one that is
        // being answered; neither may set the timer.
        if (connection.cut || connection.deadline == Clock::time_point::max()) continue;
        if (connection.deadline > now) {
            next = std::min(next, connection.deadline);
            continue;
        }
        // libmicrohttpd has no way to close a connection from outside; a socket shut down fails
        // its next read, and it closes the connection then.
        connection.cut = true;
        web_log.debug("web server: closed a connection from {}: its request took over {} ms",
                      connection.client, options_.limits.request_deadline.count());
        if (const int fd = connection_fd(handle); fd >= 0) ::shutdown(fd, SHUT_RDWR);
        schedule_run();
    }
    if (next == Clock::time_point::max()) return;
    deadline_armed_ = next;
    deadline_timer_.expires_at(next);
    deadline_timer_.async_wait([self = shared_from_this()](std::error_code error) {
        if (!error) self->watch_deadlines();
    });
}

// --- requests -------------------------------------------------------------------------------

MHD_Result HttpServer::Impl::on_request(void* cls, MHD_Connection* connection, const char* url,
                                        const char* method, const char*, const char* upload_data,
                                        size_t* upload_data_size, void** request_context) {
    auto& self = *static_cast<Impl*>(cls);
    auto* request = static_cast<Request*>(*request_context);
    // The library calls this several times for one request: with the headers, with the pieces of
    // the body, and at the end with no data. The Request carries the state between the calls and
    // hangs on the library's context pointer until on_completed() deletes it.
    if (request == nullptr) {
        request = new Request;
        *request_context = request;
    }
    try {
        const MHD_Result result =
            self.request(connection, url, method, upload_data, upload_data_size, *request);
        // Answered, or its answer is being made: nothing more is waited for from the client.
        if (request->answered || request->deferred) {
            if (Connection* context = self.connection_of(connection))
                context->deadline = Clock::time_point::max();
        }
        return result;
    } catch (const std::exception& failure) {
        // Nothing may escape into C; a failure here closes only this connection.
        web_log.error("web server: {}", failure.what());
        return MHD_NO;
    }
}

// Works through the states in order: already answered, resumed with a deferred answer, headers
// just seen, body arriving, complete. A call handles one of them and returns.
MHD_Result HttpServer::Impl::request(MHD_Connection* connection, const char* url,
                                     const char* method, const char* upload_data,
                                     size_t* upload_data_size, Request& request) {
    const HttpLimits& limits = options_.limits;
    Connection* context = connection_of(connection);
    const std::string& client = context == nullptr ? no_client_ : context->client;
    const std::string& group = context == nullptr ? no_client_ : context->group;
    // What still arrives after the answer is marked as consumed and thrown away.
    if (request.answered) {
        *upload_data_size = 0;
        return MHD_YES;
    }
    if (request.deferred) {
        // Resumed: the coroutine has answered, or the server is stopping.
        request.answered = true;
        // Moving the pointer out clears request.deferred, so on_completed() does not treat the
        // finished answer as one still coming.
        const auto deferred = std::move(request.deferred);
        if (deferred->response) return queue(connection, *deferred->response);
        return queue(connection, error_response(503, "the server is stopping"));
    }
    if (!request.headers_seen) {
        // The first call comes with the headers alone, before any body.
        request.headers_seen = true;
        if (stopping_) {
            request.answered = true;
            return queue(connection, error_response(503, "the server is stopping"));
        }
        const auto now = RateLimiter::Clock::now();
        // Asked once per request, not per connection, so a connection kept open is limited too.
        if (!rate_.allow(group, now)) {
            request.answered = true;
            // Retry-After counts whole seconds, rounded up and at least 1: 375 ms gives 1, 1500 ms
            // gives (1500 + 999) / 1000 = 2.
            const auto wait = rate_.retry_after(group, now);
            HttpResponse refusal = error_response(429, "too many requests");
            refusal.headers.emplace_back(
                "Retry-After", std::to_string(std::max<long long>(1, (wait.count() + 999) / 1000)));
            return queue(connection, refusal);
        }
        // A body comes with its length, so that one too large is refused before it is read:
        // libmicrohttpd takes no answer while a body is still coming in.
        if (MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Transfer-Encoding")) {
            request.answered = true;
            return queue(connection, error_response(411, "send the body with a Content-Length"));
        }
        if (const char* length =
                MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Content-Length")) {
            std::uint64_t size = 0;
            const std::string_view text = length;
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), size);
            // The whole value has to be a number: "12x" stops early and a value beyond 64 bits
            // sets the error; both are refused like a size over the limit.
            if (error != std::errc{} || end != text.data() + text.size() ||
                size > limits.max_body) {
                request.answered = true;
                return queue(connection, error_response(413, "the request body is too large"));
            }
        }
        return MHD_YES;
    }
    if (*upload_data_size != 0) {
        // More than the Content-Length that was checked cannot come; should it, the connection
        // is closed.
        if (request.body.size() + *upload_data_size > limits.max_body) return MHD_NO;
        // The library's buffer is only good for this call, so the piece is copied, and a size of 0
        // reports it as taken.
        request.body.append(upload_data, *upload_data_size);
        *upload_data_size = 0;
        return MHD_YES;
    }
    // The whole request is in.
    HttpRequest message;
    message.method = method;
    message.path = url;
    message.client = client;
    message.client_group = group;
    message.local_address = local_address(connection);
    // A weak pointer, so that a handler holding on to this function does not keep the server
    // alive; once it is gone the client counts as absent.
    message.client_present = [weak = weak_from_this(), connection] {
        const auto self = weak.lock();
        return self != nullptr && self->present(connection);
    };
    MHD_get_connection_values(connection, MHD_HEADER_KIND, &collect_field, &message.headers);
    MHD_get_connection_values(connection, MHD_COOKIE_KIND, &collect_field, &message.cookies);
    message.body = std::move(request.body);
    request.body.clear();
    return answer(connection, request, handler_.handle(std::move(message)), group);
}

MHD_Result HttpServer::Impl::answer(MHD_Connection* connection, Request& request, HttpReply reply,
                                    const std::string& group) {
    if (auto* response = std::get_if<HttpResponse>(&reply)) {
        request.answered = true;
        return queue(connection, *response);
    }
    if (auto* stream = std::get_if<HttpEventStream>(&reply)) {
        request.answered = true;
        return open_stream(connection, std::move(*stream), group);
    }
    // No response is queued here; returning MHD_YES without one works because defer() has
    // suspended the connection.
    defer(connection, request, std::move(std::get<asio::awaitable<HttpResponse>>(reply)));
    return MHD_YES;
}

void HttpServer::Impl::add_headers(MHD_Response* response, const HttpResponse& head) {
    for (const auto& [name, value] : options_.headers)
        MHD_add_response_header(response, name.c_str(), value.c_str());
    for (const auto& [name, value] : head.headers)
        MHD_add_response_header(response, name.c_str(), value.c_str());
    if (!head.content_type.empty())
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, head.content_type.c_str());
}

MHD_Result HttpServer::Impl::queue(MHD_Connection* connection, const HttpResponse& response) {
    // MUST_COPY because `response` may be a temporary that is gone before the library sends it.
    // Destroying the reply below only drops our reference; the queued one keeps it.
    MHD_Response* reply = MHD_create_response_from_buffer(
        response.body.size(), const_cast<char*>(response.body.data()), MHD_RESPMEM_MUST_COPY);
    if (reply == nullptr) return MHD_NO;
    add_headers(reply, response);
    const MHD_Result queued = MHD_queue_response(connection, response.status, reply);
    MHD_destroy_response(reply);
    return queued;
}

void HttpServer::Impl::on_completed(void* cls, MHD_Connection* connection, void** request_context,
                                    MHD_RequestTerminationCode) {
    auto& self = *static_cast<Impl*>(cls);
    // The connection now waits for its next request, which has the whole deadline again.
    if (Connection* context = self.connection_of(connection)) self.expect_request(*context);
    auto* request = static_cast<Request*>(*request_context);
    *request_context = nullptr;
    if (request == nullptr) return;
    if (request->deferred) {
        // Only a stop ends a request whose answer is still coming; the answer goes nowhere.
        request->deferred->connection = nullptr;
        self.deferred_.erase(request->deferred);
    }
    delete request;
}

// --- answers that come later ----------------------------------------------------------------

void HttpServer::Impl::defer(MHD_Connection* connection, Request& request,
                             asio::awaitable<HttpResponse> task) {
    // Shared by the request, the set that stop() goes through and the coroutine's completion,
    // whose lifetimes differ. The connection is suspended and marked so before the coroutine
    // starts, since complete() resumes only one that is marked.
    auto deferred = std::make_shared<Deferred>();
    deferred->connection = connection;
    request.deferred = deferred;
    MHD_suspend_connection(connection);
    deferred->suspended = true;
    deferred_.insert(deferred);
    // The completion holds the Impl, so it can arrive after the HttpServer is destroyed;
    // complete() then finds no daemon.
    asio::co_spawn(
        executor_, std::move(task),
        asio::bind_cancellation_slot(
            deferred->cancel.slot(), [self = shared_from_this(), deferred](
                                         std::exception_ptr failure, HttpResponse response) {
                if (failure) {
                    try {
                        std::rethrow_exception(failure);
                    } catch (const std::system_error& error) {
                        // A cancelled answer ends this way when the server stops, which is no
                        // failure to log.
                        if (error.code() != asio::error::operation_aborted)
                            web_log.error("web server: {}", error.what());
                    } catch (const std::exception& error) {
                        web_log.error("web server: {}", error.what());
                    }
                    response = error_response(503, "no answer: the server is stopping or failed");
                }
                self->complete(deferred, std::move(response));
            }));
}

// Stores the answer and resumes the connection, upon which the library calls on_request() again
// and request() queues what was stored. After a stop, or once the request has ended, there is
// nothing to resume and the answer is dropped.
void HttpServer::Impl::complete(const std::shared_ptr<Deferred>& deferred, HttpResponse response) {
    deferred->response = std::move(response);
    if (daemon_ == nullptr || deferred->connection == nullptr || !deferred->suspended) return;
    deferred->suspended = false;
    deferred_.erase(deferred);
    MHD_resume_connection(deferred->connection);
    schedule_run();
}

// --- stopping -------------------------------------------------------------------------------

void HttpServer::Impl::resume_all() {
    // Streams still send what is pending and then end, as read_stream() looks at `ending` only
    // when nothing is pending. A coroutine that fails on the cancellation below has its connection
    // answered with 503.
    for (const auto& stream : streams_) {
        stream->ending = true;
        wake(*stream);
    }
    for (const auto& deferred : deferred_) deferred->cancel.emit(asio::cancellation_type::all);
}

asio::awaitable<void> HttpServer::Impl::async_stop() {
    if (daemon_ == nullptr) co_return;
    auto self = shared_from_this();
    // Set first: on_accept() and request() turn new work away from here on, while work already
    // begun gets time to finish.
    stopping_ = true;
    // Quiescing hands the listening socket back and leaves it to the caller to close; open
    // connections go on being served.
    const MHD_socket listener = MHD_quiesce_daemon(daemon_);
    if (listener != MHD_INVALID_SOCKET) ::close(listener);
    resume_all();
    schedule_run();
    asio::steady_timer pause(executor_);
    const auto deadline = std::chrono::steady_clock::now() + options_.limits.stop_grace;
    // The entries go away in library callbacks and in completions on the loop, so the coroutine
    // gives way and looks again every 5 ms. stop() may be called meanwhile, hence the test of
    // daemon_.
    while ((!streams_.empty() || !deferred_.empty()) &&
           std::chrono::steady_clock::now() < deadline && daemon_ != nullptr) {
        pause.expires_after(std::chrono::milliseconds(5));
        co_await pause.async_wait(asio::use_awaitable);
    }
    stop();
}

void HttpServer::Impl::stop() {
    if (daemon_ == nullptr) return;
    stopping_ = true;
    // libmicrohttpd must not be stopped with a connection suspended.
    for (const auto& stream : streams_) {
        stream->ending = true;
        if (stream->suspended) {
            stream->suspended = false;
            MHD_resume_connection(stream->connection);
        }
    }
    for (const auto& deferred : deferred_) {
        deferred->cancel.emit(asio::cancellation_type::all);
        if (deferred->suspended && deferred->connection != nullptr) {
            deferred->suspended = false;
            MHD_resume_connection(deferred->connection);
        }
    }
    timer_.cancel();
    keepalive_.cancel();
    deadline_timer_.cancel();
    deadline_armed_ = Clock::time_point::max();
    // Closes only the duplicate descriptor; the wait on it ends with an error and runs nothing.
    epoll_.reset();
    // Cleared before the library is stopped, because MHD_stop_daemon() still calls on_completed()
    // for open requests: without a daemon the expect_request() in there sets no new timer.
    MHD_Daemon* daemon = std::exchange(daemon_, nullptr);
    MHD_stop_daemon(daemon);
    deferred_.clear();
    streams_.clear();
}

// --- the public face ------------------------------------------------------------------------

HttpServer::HttpServer(asio::any_io_executor executor, HttpHandler& handler,
                       HttpServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(executor), handler, std::move(options))) {}

// Stopped explicitly, as pending handlers hold the Impl and may keep it alive after this.
HttpServer::~HttpServer() {
    impl_->stop();
}

void HttpServer::start() {
    impl_->start();
}

std::uint16_t HttpServer::port() const {
    return impl_->port();
}

void HttpServer::broadcast(std::string_view text) {
    impl_->broadcast(text);
}

void HttpServer::end_streams(std::string_view tag) {
    impl_->end_streams(tag);
}

std::size_t HttpServer::connection_count() const {
    return impl_->connection_count();
}

std::size_t HttpServer::stream_count() const {
    return impl_->stream_count();
}

asio::awaitable<void> HttpServer::async_stop() {
    // The copy keeps the Impl alive if the HttpServer is destroyed while this waits.
    auto impl = impl_;
    co_await impl->async_stop();
}

void HttpServer::stop() {
    impl_->stop();
}

}  // namespace dustel::web
