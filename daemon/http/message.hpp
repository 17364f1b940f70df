#pragma once
// A request as the HTTP server hands it on, and what the handler answers: a response now, a
// response later, or an event stream that stays open.
#include <asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace dustel::web {

using HttpFields = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method;
    /// Without the query string.
    std::string path;
    /// The client's IP address as text (an IPv4 client of a dual-stack socket as IPv4).
    std::string client;
    /// What the client's limits are kept under: its IPv4 address, or its IPv6 /64.
    std::string client_group;
    /// The address of this machine that the client reached, as text.
    std::string local_address;
    /// Whether the client is still there, for a handler that keeps it waiting: false once it
    /// has closed its end. Only to be asked before the answer is given.
    std::function<bool()> client_present{};
    HttpFields headers;
    HttpFields cookies;
    std::string body;

    /// The first header of that name, compared without regard to case.
    std::optional<std::string_view> header(std::string_view name) const;
    std::optional<std::string_view> cookie(std::string_view name) const;
};

struct HttpResponse {
    unsigned status = 200;
    std::string content_type{};
    std::string body{};
    HttpFields headers{};
};

/// A response whose body goes on as events: `head` (status 200) starts it and its body is the
/// first event; `tag` names the streams to end together (a login session's, say).
struct HttpEventStream {
    HttpResponse head;
    std::string tag{};
};

using HttpReply = std::variant<HttpResponse, asio::awaitable<HttpResponse>, HttpEventStream>;

class HttpHandler {
  public:
    virtual ~HttpHandler() = default;
    /// Called on the loop for every request that passed the server's own limits. An awaitable
    /// must not touch the handler after it has been destroyed: it may outlive it.
    virtual HttpReply handle(HttpRequest request) = 0;
};

/// A JSON body {"error":TEXT} with that status.
HttpResponse error_response(unsigned status, std::string_view text);

bool equal_ignoring_case(std::string_view a, std::string_view b);

}  // namespace dustel::web
