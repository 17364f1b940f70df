#pragma once
// An HTTP/1.1 server on the program's one loop: libmicrohttpd in its external mode, its epoll
// descriptor waited on by Asio and its timeouts on a steady_timer, so there is no server thread
// and nothing to lock. It bounds what a client can make it hold (connections, header and body
// sizes, the time a request may take to come in, requests per second, idle time, event streams
// and what each may buffer) and hands every request that passes to one HttpHandler. A client is
// an IPv4 address or an IPv6 /64 (see client_group).
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "daemon/http/message.hpp"

namespace dustel::web {

struct HttpLimits {
    /// Bytes of one request body.
    std::size_t max_body = 4096;
    /// libmicrohttpd's memory for one connection, which bounds the request line and headers.
    std::size_t connection_memory = 16 * 1024;
    /// Connections in all, and the most one client may hold; fewer as the places fill (see
    /// may_open_connection), so that a few clients cannot take them all.
    unsigned max_connections = 64;
    unsigned max_connections_per_client = 16;
    /// A request's line, headers and body must be in within this of the connection's opening or
    /// of the answer before, however steadily the bytes trickle in; the idle timeout alone
    /// would let a byte every few seconds hold a place for ever.
    std::chrono::milliseconds request_deadline{10000};
    /// Requests per second per client, and how many may come at once after a quiet spell (a
    /// page load asks for about ten things).
    double requests_per_second = 10;
    double request_burst = 40;
    /// Clients whose rate is followed at once; more share the oldest buckets.
    std::size_t rate_clients = 1024;
    /// A connection that sends or takes nothing for this long is closed (libmicrohttpd counts
    /// whole seconds).
    unsigned idle_timeout_seconds = 30;
    std::size_t max_streams = 16;
    /// A client that opens more drops its oldest: a reloaded page leaves a stream behind that is
    /// only found gone at its next write.
    std::size_t max_streams_per_client = 4;
    /// Bytes waiting for a stream's reader; a reader that falls further behind is dropped.
    std::size_t stream_buffer = 64 * 1024;
    /// The kernel's send buffer of a stream's socket, kept small so that a stalled reader
    /// shows up in `stream_buffer` rather than hiding in megabytes of kernel memory.
    int stream_socket_buffer = 16 * 1024;
    /// A comment sent on quiet streams, which also finds readers that have gone away.
    std::chrono::milliseconds stream_keepalive{15000};
    /// How long async_stop lets streams and answers in progress finish.
    std::chrono::milliseconds stop_grace{1000};
};

struct HttpServerOptions {
    /// `::` serves IPv4 as well as IPv6 (one dual-stack socket); `0.0.0.0` IPv4 only.
    asio::ip::address address;
    /// 0 for any free port (see port()).
    std::uint16_t port = 0;
    HttpLimits limits{};
    /// Headers added to every response, the server's own refusals included.
    HttpFields headers{};
};

class HttpServer {
  public:
    /// `handler` must outlive the server.
    HttpServer(asio::any_io_executor executor, HttpHandler& handler, HttpServerOptions options);
    /// Stops at once when still running (see stop()).
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    /// Listens and starts serving. Throws std::system_error when the address cannot be bound.
    void start();
    /// The port listened on, once started.
    std::uint16_t port() const;

    /// Appends `text` (whole events, see event_text) to every open event stream.
    void broadcast(std::string_view text);
    /// Ends the event streams opened with `tag`.
    void end_streams(std::string_view tag);

    std::size_t connection_count() const;
    std::size_t stream_count() const;

    /// Stops accepting, ends the event streams cleanly, gives answers in progress the stop
    /// grace to go out (cancelling what they wait for), then stops.
    asio::awaitable<void> async_stop();
    /// Stops at once: open connections are closed.
    void stop();

  private:
    class Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace dustel::web
