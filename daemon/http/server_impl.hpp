/*
 * Keeps the state that ties libmicrohttpd's callbacks to coroutines on the loop. The static
 * callbacks take a bare closure pointer and lead into the members, where a request is gathered and
 * its reply is then queued at once, left to a coroutine, or opened as a stream. Late answers and
 * streams outlast the callback that began them, so they are kept in the server's own containers
 * and noted as suspended while libmicrohttpd must leave their connection alone.
 */
#pragma once
// The HTTP server's inside, for its two files: server.cpp (libmicrohttpd on the loop: connections,
// requests, answers, the stop) and event_streams.cpp (the streams that stay open and follow the
// vacuum). Included by nothing else.
#include <microhttpd.h>

#include <asio/cancellation_signal.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "daemon/http/rate_limiter.hpp"
#include "daemon/http/server.hpp"

namespace dustel::web {

/// The socket of a connection, or -1.
int connection_fd(MHD_Connection* connection);

// Owned through a shared_ptr so that a pending handler can hold or watch the server;
// shared_from_this() works only once that owner exists, so not in the constructor.
class HttpServer::Impl : public std::enable_shared_from_this<Impl> {
  public:
    using Clock = std::chrono::steady_clock;

    // Members are built in the order they are declared, not the order written here: executor_ and
    // options_ must stay declared ahead of the limiter and timers, which read them after the
    // parameters have been moved from.
    Impl(asio::any_io_executor executor, HttpHandler& handler, HttpServerOptions options)
        : executor_(std::move(executor)),
          handler_(handler),
          options_(std::move(options)),
          rate_(options_.limits.requests_per_second, options_.limits.request_burst,
                options_.limits.rate_clients),
          timer_(executor_),
          keepalive_(executor_),
          deadline_timer_(executor_) {}

    // The last shared owner is gone by now, so shared_from_this() would throw here: nothing stop()
    // calls may rely on it.
    ~Impl() { stop(); }

    void start();
    std::uint16_t port() const { return port_; }
    void broadcast(std::string_view text);
    void end_streams(std::string_view tag);
    std::size_t connection_count() const { return connections_.size(); }
    std::size_t stream_count() const { return streams_.size(); }
    asio::awaitable<void> async_stop();
    void stop();

  private:
    struct Connection {
        MHD_Connection* connection = nullptr;
        std::string client{};
        std::string group{};
        // When the request coming in must be whole; max() while there is none to wait for (an
        // answer is being made or sent, a stream is open).
        Clock::time_point deadline = Clock::time_point::max();
        bool cut = false;
    };

    // An answer that a coroutine gives later, while its connection is suspended.
    struct Deferred {
        MHD_Connection* connection = nullptr;
        std::optional<HttpResponse> response{};
        bool suspended = false;
        // A cancellation_signal cannot be copied and must outlive whatever is bound to its slot,
        // hence a Deferred is shared by pointer and never moved.
        asio::cancellation_signal cancel{};
    };

    // libmicrohttpd calls on_request several times for one request, first with the headers, then
    // with each piece of body, then with a size of zero; this carries what was learnt from one
    // call to the next.
    struct Request {
        bool headers_seen = false;
        std::string body{};
        bool answered = false;
        std::shared_ptr<Deferred> deferred{};
    };

    struct Stream {
        Impl* server = nullptr;
        MHD_Connection* connection = nullptr;
        std::string client{};
        std::string tag{};
        std::string pending{};
        bool suspended = false;
        bool ending = false;
        bool dropped = false;
    };

    // libmicrohttpd's callbacks, each with this server as its closure.
    static MHD_Result on_accept(void* cls, const sockaddr* address, socklen_t);
    static void on_connection(void* cls, MHD_Connection* connection, void** socket_context,
                              MHD_ConnectionNotificationCode code);
    // `upload_data_size` goes both ways: on return it must hold the bytes left unread, so 0 once a
    // piece has been taken whole.
    static MHD_Result on_request(void* cls, MHD_Connection* connection, const char* url,
                                 const char* method, const char* version, const char* upload_data,
                                 size_t* upload_data_size, void** request_context);
    static void on_completed(void* cls, MHD_Connection* connection, void** request_context,
                             MHD_RequestTerminationCode code);
    static ssize_t read_stream(void* cls, uint64_t position, char* buffer, size_t max);
    static void free_stream(void* cls);

    MHD_Result request(MHD_Connection* connection, const char* url, const char* method,
                       const char* upload_data, size_t* upload_data_size, Request& request);
    MHD_Result answer(MHD_Connection* connection, Request& request, HttpReply reply,
                      const std::string& client);
    MHD_Result queue(MHD_Connection* connection, const HttpResponse& response);
    void add_headers(MHD_Response* response, const HttpResponse& head);
    MHD_Result open_stream(MHD_Connection* connection, HttpEventStream stream,
                           const std::string& client);
    void defer(MHD_Connection* connection, Request& request, asio::awaitable<HttpResponse> task);
    void complete(const std::shared_ptr<Deferred>& deferred, HttpResponse response);
    void push(Stream& stream, std::string_view text);
    void wake(Stream& stream);
    void drop(Stream& stream);
    Connection* connection_of(MHD_Connection* connection);
    bool present(MHD_Connection* connection);
    void expect_request(Connection& connection);
    void watch_deadlines();

    void schedule_run();
    void run();
    void arm();
    void keep_alive();
    // libmicrohttpd requires suspended connections to be resumed before its daemon is stopped.
    void resume_all();

    asio::any_io_executor executor_;
    HttpHandler& handler_;
    HttpServerOptions options_;
    RateLimiter rate_;
    MHD_Daemon* daemon_ = nullptr;
    std::uint16_t port_ = 0;
    int epoll_fd_ = -1;
    // Destroying a stream_descriptor closes its descriptor, but this one belongs to libmicrohttpd,
    // so it has to be released first.
    std::optional<asio::posix::stream_descriptor> epoll_{};
    asio::steady_timer timer_;
    asio::steady_timer keepalive_;
    asio::steady_timer deadline_timer_;
    // max() means no deadline is armed, so any real one compares as earlier.
    Clock::time_point deadline_armed_ = Clock::time_point::max();
    bool run_posted_ = false;
    bool waiting_ = false;
    bool stopping_ = false;
    // Nodes keep their place on rehashing: each is a connection's socket context.
    std::unordered_map<MHD_Connection*, Connection> connections_{};
    // The transparent std::less<> allows lookup by string_view without building a string.
    std::map<std::string, unsigned, std::less<>> by_client_{};
    std::list<std::unique_ptr<Stream>> streams_{};
    std::set<std::shared_ptr<Deferred>> deferred_{};
    static inline const std::string no_client_{};
};

}  // namespace dustel::web
