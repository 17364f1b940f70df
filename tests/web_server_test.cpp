// The web page's server with a real HTTP client over loopback, and a scripted backend in place of
// the vacuum service: the API, its safety, and the server's limits.
#include "daemon/web_server.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <memory>

#include "support/http_client.hpp"
#include "support/loop_helpers.hpp"
#include "support/loopback.hpp"
#include "support/scripted_backend.hpp"

namespace dustel::web {
namespace {

using namespace std::chrono_literals;
using test::Block;
using test::http_request;
using test::HttpAnswer;
using test::HttpClient;
using test::loopback;
using tuya::Json;

const std::string SERVER = loopback(Block::web, 1);
const std::string OTHER_CLIENT = loopback(Block::web, 2);
const std::string PASSWORD = "correct horse battery staple";

WebLimits quick_limits() {
    WebLimits limits;
    limits.login_delay = 100ms;
    limits.max_login_delay = 400ms;
    limits.http.request_burst = 1000;
    limits.http.requests_per_second = 1000;
    return limits;
}

class WebServerTest : public ::testing::Test {
  protected:
    void start(std::string password = {}, WebLimits limits = quick_limits()) {
        WebSettings settings;
        settings.address = asio::ip::make_address(SERVER);
        settings.password = std::move(password);
        settings.hosts = {"vacuum.home"};
        server_ = std::make_unique<WebServer>(io_.get_executor(), backend_, settings, limits);
        server_->start();
        port_ = server_->port();
    }

    std::string host() const { return "Host: " + SERVER + ":" + std::to_string(port_); }

    std::unique_ptr<HttpClient> connect(const std::string& source = {}, int receive_buffer = 0) {
        return std::make_unique<HttpClient>(SERVER, port_, source, receive_buffer);
    }

    /// Sends `request` on a new connection and waits (bounded) for the whole answer.
    HttpAnswer exchange(const std::string& request, const std::string& source = {}) {
        auto client = connect(source);
        client->send(request);
        return wait_for_answer(*client);
    }

    HttpAnswer wait_for_answer(HttpClient& client, std::chrono::milliseconds limit = 5s) {
        std::optional<HttpAnswer> answer;
        const bool done = test::run_until(
            io_,
            [&] {
                client.poll();
                answer = client.response();
                return answer.has_value() || (client.closed() && client.received().empty());
            },
            limit);
        if (!done) ADD_FAILURE() << "no answer; received: " << client.received();
        return answer.value_or(HttpAnswer{});
    }

    HttpAnswer get(const std::string& path, std::vector<std::string> headers = {}) {
        headers.insert(headers.begin(), host());
        return exchange(http_request("GET", path, headers));
    }

    HttpAnswer post(const std::string& path, const std::string& body,
                    std::vector<std::string> headers = {}) {
        headers.insert(headers.begin(), {host(), "Content-Type: application/json"});
        return exchange(http_request("POST", path, headers, body));
    }

    /// The cookie that a successful login sets, as a request header.
    std::string login() {
        const auto answer = post("/api/login", Json{{"password", PASSWORD}}.dump());
        EXPECT_EQ(answer.status, 200) << answer.body;
        const auto set = answer.header("Set-Cookie").value_or("");
        return "Cookie: " + set.substr(0, set.find(';'));
    }

    /// Drives the loop until `client` has received `count` events of its stream.
    std::vector<test::ServerEvent> events(HttpClient& client, std::size_t count) {
        std::vector<test::ServerEvent> received;
        test::run_until(io_, [&] {
            client.poll();
            received = client.events();
            return received.size() >= count;
        });
        return received;
    }

    void stop_server() {
        bool stopped = false;
        asio::co_spawn(io_, server_->async_stop(), [&](std::exception_ptr) { stopped = true; });
        ASSERT_TRUE(test::run_until(io_, [&] { return stopped; }));
    }

    asio::io_context io_;
    test::ScriptedBackend backend_;
    std::unique_ptr<WebServer> server_;
    std::uint16_t port_ = 0;
};

TEST_F(WebServerTest, StateAndHistoryAsTheBackendGivesThem) {
    backend_.state =
        R"({"id":"x","dps":{"15":"Running","104":87},"state":{"work_status":"Running","battery_level":87},"connected":true,"last_heard":"2026-12-16T08:11:43.123Z"})";
    backend_.battery = R"([{"time":"2026-12-16T08:11:43.123Z","level":87}])";
    start();
    auto answer = get("/api/state");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, backend_.state);
    EXPECT_EQ(answer.header("Content-Type"), "application/json");
    EXPECT_EQ(answer.header("Cache-Control"), "no-store");
    EXPECT_EQ(answer.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(answer.header("Referrer-Policy"), "no-referrer");
    answer = get("/api/battery");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, backend_.battery);
}

TEST_F(WebServerTest, PageComesFromTheProgramWithItsScriptApart) {
    start();
    const auto page = get("/");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(page.body.find(R"(<script src="/app.js")"), std::string::npos);
    EXPECT_NE(page.body.find(R"(<link rel="stylesheet" href="/style.css")"), std::string::npos);
    // No script inline, and none allowed.
    EXPECT_EQ(page.body.find("<script>"), std::string::npos);
    const auto policy = page.header("Content-Security-Policy").value_or("");
    EXPECT_NE(policy.find("script-src 'self'"), std::string::npos);
    EXPECT_NE(policy.find("default-src 'none'"), std::string::npos);
    EXPECT_EQ(policy.find("unsafe"), std::string::npos);
    EXPECT_EQ(page.header("X-Frame-Options"), "DENY");

    const auto script = get("/app.js");
    EXPECT_EQ(script.status, 200);
    EXPECT_EQ(script.header("Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_NE(script.body.find("/api/events"), std::string::npos);
    EXPECT_EQ(get("/style.css").header("Content-Type"), "text/css; charset=utf-8");

    // Nothing is read from disk, whatever the path.
    for (const char* path : {"/index.html", "/../../etc/passwd", "/%2e%2e/etc/passwd",
                             "/web/app.js", "/api/", "/api/stat"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(get(path).status, 404);
    }
}

TEST_F(WebServerTest, EachCommandReachesTheBackendAndItsOutcomeComesBack) {
    using Kind = CommandOutcome::Kind;
    backend_.outcomes["pause"] = {Kind::refused, -3, "the vacuum refused"};
    backend_.outcomes["find"] = {Kind::no_answer, 0, "no answer within 5 s"};
    backend_.outcomes["play"] = {Kind::not_connected, 0, "the vacuum is not connected"};
    backend_.outcomes["mode"] = {Kind::invalid, 0, "Kitchen is not a work mode"};
    start();
    struct Case {
        std::string body;
        int status;
        std::string answer;
    };
    const Case cases[] = {
        {R"({"command":"home"})", 200, R"({"outcome":"acknowledged"})"},
        {R"({"command":"speed","speed":"Max"})", 200, R"({"outcome":"acknowledged"})"},
        {R"({"command":"move","direction":"left"})", 200, R"({"outcome":"acknowledged"})"},
        {R"({"command":"pause"})", 502,
         R"({"outcome":"refused","return_code":-3,"message":"the vacuum refused"})"},
        {R"({"command":"find"})", 504,
         R"({"outcome":"no_answer","message":"no answer within 5 s"})"},
        {R"({"command":"play"})", 503,
         R"({"outcome":"not_connected","message":"the vacuum is not connected"})"},
        {R"({"command":"mode","mode":"Kitchen"})", 400,
         R"({"outcome":"invalid","message":"Kitchen is not a work mode"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto before = backend_.commands.size();
        const auto answer = post("/api/command", c.body);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.body, c.answer);
        ASSERT_EQ(backend_.commands.size(), before + 1);
        EXPECT_EQ(backend_.commands.back(), Json::parse(c.body));
    }
}

TEST_F(WebServerTest, CommandsOnlyAsAJsonObjectByPost) {
    start();
    struct Case {
        const char* name;
        std::string request;
        int status;
    };
    const std::string body = R"({"command":"home"})";
    const Case cases[] = {
        {"by GET", http_request("GET", "/api/command", {host()}), 405},
        {"without a type", http_request("POST", "/api/command", {host()}, body), 415},
        {"as a form",
         http_request("POST", "/api/command",
                      {host(), "Content-Type: application/x-www-form-urlencoded"}, body),
         415},
        {"as text",
         http_request("POST", "/api/command", {host(), "Content-Type: text/plain"}, body), 415},
        {"not JSON",
         http_request("POST", "/api/command", {host(), "Content-Type: application/json"}, "{home"),
         400},
        {"an array",
         http_request("POST", "/api/command", {host(), "Content-Type: application/json"}, "[1]"),
         400},
        {"no command",
         http_request("POST", "/api/command", {host(), "Content-Type: application/json"},
                      R"({"mode":"Edge"})"),
         400},
        {"a command that is no text",
         http_request("POST", "/api/command", {host(), "Content-Type: application/json"},
                      R"({"command":7})"),
         400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(exchange(c.request).status, c.status);
    }
    EXPECT_TRUE(backend_.commands.empty());
    EXPECT_EQ(post("/api/command", body, {"Content-Type: application/json; charset=utf-8"}).status,
              200);
}

TEST_F(WebServerTest, WithAPasswordEverythingButTheLoginWantsASession) {
    start(PASSWORD);
    const auto session = get("/api/session");
    EXPECT_EQ(Json::parse(session.body), (Json{{"login_required", true}, {"logged_in", false}}));
    // The page itself holds nothing of the vacuum's.
    EXPECT_EQ(get("/").status, 200);
    for (const char* path : {"/api/state", "/api/battery", "/api/events"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(get(path).status, 401);
        EXPECT_EQ(get(path, {"Cookie: dusteld_session=00ff"}).status, 401);
    }
    EXPECT_EQ(post("/api/command", R"({"command":"home"})").status, 401);
    EXPECT_TRUE(backend_.commands.empty());

    auto wrong = post("/api/login", R"({"password":"correct horse"})");
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(wrong.header("Set-Cookie"), std::nullopt);
    test::run_for(io_, 150ms);  // the failed login's wait
    EXPECT_EQ(post("/api/login", R"({"password":7})").status, 401);
    test::run_for(io_, 250ms);

    const auto right = post("/api/login", Json{{"password", PASSWORD}}.dump());
    EXPECT_EQ(right.status, 200);
    const auto cookie = right.header("Set-Cookie").value_or("");
    EXPECT_TRUE(cookie.starts_with("dusteld_session=")) << cookie;
    EXPECT_NE(cookie.find("; HttpOnly"), std::string::npos);
    EXPECT_NE(cookie.find("; SameSite=Strict"), std::string::npos);
    EXPECT_NE(cookie.find("; Path=/"), std::string::npos);
    const std::string header = "Cookie: " + cookie.substr(0, cookie.find(';'));

    EXPECT_EQ(get("/api/state", {header}).status, 200);
    EXPECT_EQ(post("/api/command", R"({"command":"home"})", {header}).status, 200);
    EXPECT_EQ(backend_.commands.size(), 1u);
    EXPECT_EQ(Json::parse(get("/api/session", {header}).body)["logged_in"], true);

    const auto out = post("/api/logout", "{}", {header});
    EXPECT_EQ(out.status, 200);
    EXPECT_NE(out.header("Set-Cookie").value_or("").find("Max-Age=0"), std::string::npos);
    EXPECT_EQ(get("/api/state", {header}).status, 401);
}

TEST_F(WebServerTest, FailedLoginsAreSlowedDownPerClient) {
    start(PASSWORD);
    const auto timed_login = [&](const std::string& password, const std::string& source = {}) {
        const auto begin = std::chrono::steady_clock::now();
        const auto answer =
            exchange(http_request("POST", "/api/login", {host(), "Content-Type: application/json"},
                                  Json{{"password", password}}.dump()),
                     source);
        return std::pair{answer, std::chrono::steady_clock::now() - begin};
    };
    // Two at once: the first is held back, the second refused at once, the right password
    // included, without a look at it.
    auto first = connect();
    first->send(http_request("POST", "/api/login", {host(), "Content-Type: application/json"},
                             R"({"password":"guess 1"})"));
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(test::run_until(io_, [&] { return server_->http().connection_count() == 1; }));
    test::run_for(io_, 10ms);
    auto [hurried, hurried_took] = timed_login(PASSWORD);
    EXPECT_EQ(hurried.status, 429);
    EXPECT_EQ(hurried.header("Retry-After"), "1");
    EXPECT_LT(hurried_took, 100ms);
    EXPECT_EQ(wait_for_answer(*first).status, 401);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 100ms);

    // Another client is not held up by this one's failures.
    auto [other, other_took] = timed_login("guess", OTHER_CLIENT);
    EXPECT_EQ(other.status, 401);
    EXPECT_LT(other_took, 200ms);

    // The next failure of the first client is held back twice as long.
    auto [second, second_took] = timed_login("guess 2");
    EXPECT_EQ(second.status, 401);
    EXPECT_GE(second_took, 200ms);
    auto [right, right_took] = timed_login(PASSWORD);
    EXPECT_EQ(right.status, 200);
    EXPECT_LT(right_took, 100ms);
}

TEST_F(WebServerTest, SessionsAreBoundedInNumber) {
    WebLimits limits = quick_limits();
    limits.max_sessions = 2;
    start(PASSWORD, limits);
    const auto first = login();
    const auto second = login();
    const auto third = login();
    EXPECT_EQ(server_->session_count(), 2u);
    EXPECT_EQ(get("/api/state", {first}).status, 401);
    EXPECT_EQ(get("/api/state", {second}).status, 200);
    EXPECT_EQ(get("/api/state", {third}).status, 200);
}

TEST_F(WebServerTest, ForeignHostOrOriginRefused) {
    start();
    const std::string port = std::to_string(port_);
    struct Case {
        const char* name;
        std::vector<std::string> headers;
        int status;
    };
    const Case cases[] = {
        {"the configured address", {"Host: " + SERVER + ":" + port}, 200},
        {"a listed name", {"Host: vacuum.home:" + port}, 200},
        {"the page's own origin",
         {"Host: vacuum.home:" + port, "Origin: http://vacuum.home:" + port},
         200},
        {"the address bar", {"Host: vacuum.home:" + port, "Sec-Fetch-Site: none"}, 200},
        {"a name re-pointed at this machine", {"Host: evil.example:" + port}, 403},
        {"another port", {"Host: " + SERVER + ":1"}, 403},
        {"another site's page", {"Host: vacuum.home:" + port, "Origin: http://evil.example"}, 403},
        {"the same name on another port",
         {"Host: vacuum.home:" + port, "Origin: http://vacuum.home:1"},
         403},
        {"a sandboxed page", {"Host: vacuum.home:" + port, "Origin: null"}, 403},
        {"said by the browser", {"Host: vacuum.home:" + port, "Sec-Fetch-Site: cross-site"}, 403},
        {"a sibling site", {"Host: vacuum.home:" + port, "Sec-Fetch-Site: same-site"}, 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(exchange(http_request("GET", "/api/state", c.headers)).status, c.status);
        auto post_headers = c.headers;
        post_headers.push_back("Content-Type: application/json");
        EXPECT_EQ(
            exchange(http_request("POST", "/api/command", post_headers, R"({"command":"home"})"))
                .status,
            c.status);
    }
    EXPECT_EQ(backend_.commands.size(), 4u);
    // HTTP/1.0 has no Host to check: refused too.
    EXPECT_EQ(exchange("GET /api/state HTTP/1.0\r\n\r\n").status, 403);
}

TEST_F(WebServerTest, OverlongAndMalformedRequests) {
    WebLimits limits = quick_limits();
    limits.http.max_body = 1024;
    limits.http.connection_memory = 8192;
    start({}, limits);
    const std::string big_body = R"({"command":"home","pad":")" + std::string(2000, 'x') + "\"}";
    EXPECT_EQ(post("/api/command", big_body).status, 413);
    // Announced as small, sent in chunks that add up to more.
    std::string chunked =
        "POST /api/command HTTP/1.1\r\n" + host() +
        "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 3; ++i) chunked += "200\r\n" + std::string(512, ' ') + "\r\n";
    chunked += "0\r\n\r\n";
    EXPECT_EQ(exchange(chunked).status, 411);
    // Longer than it says: the rest is the next request, which is no request.
    const auto longer =
        exchange("POST /api/command HTTP/1.1\r\n" + host() +
                 "\r\nContent-Type: application/json\r\nContent-Length: 18\r\n\r\n" +
                 R"({"command":"home"})" + std::string(3000, 'x'));
    EXPECT_EQ(longer.status, 200);
    EXPECT_EQ(backend_.commands.size(), 1u);
    backend_.commands.clear();
    EXPECT_TRUE(backend_.commands.empty());

    const auto long_header = exchange(
        http_request("GET", "/api/state", {host(), "X-Filler: " + std::string(9000, 'y')}));
    EXPECT_TRUE(long_header.status == 431 || long_header.status == 413) << long_header.status;
    const auto long_path = exchange(http_request("GET", "/" + std::string(9000, 'z'), {host()}));
    EXPECT_TRUE(long_path.status == 414 || long_path.status == 431) << long_path.status;

    struct Case {
        const char* name;
        std::string request;
    };
    const Case malformed[] = {
        {"no method", " /api/state HTTP/1.1\r\n" + host() + "\r\n\r\n"},
        {"no version", "GET /api/state\r\n" + host() + "\r\n\r\n"},
        {"HTTP/1.1 without Host", "GET /api/state HTTP/1.1\r\n\r\n"},
        {"a header without a colon", "GET /api/state HTTP/1.1\r\n" + host() + "\r\nbroken\r\n\r\n"},
        {"a bad length",
         "POST /api/command HTTP/1.1\r\n" + host() + "\r\nContent-Length: x\r\n\r\n"},
    };
    for (const auto& c : malformed) {
        SCOPED_TRACE(c.name);
        // Answered "bad request", or closed without an answer when there is not even a method.
        const auto answer = exchange(c.request);
        EXPECT_TRUE(answer.status == 0 || (answer.status >= 400 && answer.status < 500))
            << answer.status;
    }
    // The server is still there for the next.
    EXPECT_EQ(get("/api/state").status, 200);
}

TEST_F(WebServerTest, TooManyConnectionsAreClosedAtOnce) {
    WebLimits limits = quick_limits();
    limits.http.max_connections = 4;
    limits.http.max_connections_per_client = 3;
    start({}, limits);
    std::vector<std::unique_ptr<HttpClient>> held;
    for (int i = 0; i < 3; ++i) held.push_back(connect());
    ASSERT_TRUE(test::run_until(io_, [&] { return server_->http().connection_count() == 3; }));

    // A fourth from the same client is one too many for it; from another client it fits.
    auto extra = connect();
    ASSERT_TRUE(test::run_until(io_, [&] { return extra->poll(), extra->closed(); }));
    held.push_back(connect(OTHER_CLIENT));
    ASSERT_TRUE(test::run_until(io_, [&] { return server_->http().connection_count() == 4; }));
    // And the fifth is one too many for the server.
    auto fifth = connect(loopback(Block::web, 3));
    ASSERT_TRUE(test::run_until(io_, [&] { return fifth->poll(), fifth->closed(); }));
    EXPECT_EQ(server_->http().connection_count(), 4u);

    // A place that comes free serves the next.
    held.erase(held.begin());
    ASSERT_TRUE(test::run_until(io_, [&] { return server_->http().connection_count() == 3; }));
    EXPECT_EQ(get("/api/state").status, 200);
    // The held ones are still served.
    held.back()->send(http_request("GET", "/api/state", {host()}));
    EXPECT_EQ(wait_for_answer(*held.back()).status, 200);
}

TEST_F(WebServerTest, RequestsPerSecondPerClient) {
    WebLimits limits = quick_limits();
    limits.http.requests_per_second = 1;
    limits.http.request_burst = 3;
    start({}, limits);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(get("/api/state").status, 200) << i;
    const auto refused = get("/api/state");
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.header("Retry-After"), "1");
    EXPECT_EQ(post("/api/command", R"({"command":"home"})").status, 429);
    EXPECT_TRUE(backend_.commands.empty());
    const auto other = exchange(http_request("GET", "/api/state", {host()}), OTHER_CLIENT);
    EXPECT_EQ(other.status, 200);
}

TEST_F(WebServerTest, IdleConnectionsTimeOut) {
    WebLimits limits = quick_limits();
    limits.http.idle_timeout_seconds = 1;  // libmicrohttpd's smallest
    start({}, limits);
    auto idle = connect();
    ASSERT_TRUE(test::run_until(io_, [&] { return server_->http().connection_count() == 1; }));
    ASSERT_TRUE(test::run_until(
        io_, [&] { return idle->poll(), idle->closed(); }, 4s));
    EXPECT_TRUE(test::run_until(io_, [&] { return server_->http().connection_count() == 0; }));
}

TEST_F(WebServerTest, EventsStartWithTheStateThenFollowTheBackend) {
    backend_.state = R"({"id":"x","connected":true})";
    start();
    EXPECT_EQ(backend_.subscribers(), 1u);
    auto stream = connect();
    stream->send(http_request("GET", "/api/events", {host()}));
    auto received = events(*stream, 1);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].name, "state");
    EXPECT_EQ(received[0].data, backend_.state);
    const auto head = stream->response_head();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->header("Content-Type"), "text/event-stream");
    EXPECT_EQ(head->header("Cache-Control"), "no-store");

    backend_.emit("report", R"({"time":"t","dps":{"104":86},"state":{"battery_level":86}})");
    backend_.emit("link", R"({"connected":false,"reason":"Connection reset by peer"})");
    received = events(*stream, 3);
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[1].name, "report");
    EXPECT_EQ(received[1].data, R"({"time":"t","dps":{"104":86},"state":{"battery_level":86}})");
    EXPECT_EQ(received[2].name, "link");
    EXPECT_EQ(received[2].data, R"({"connected":false,"reason":"Connection reset by peer"})");
}

TEST_F(WebServerTest, AQuietStreamCostsNothingWhileItWaits) {
    start();
    auto stream = connect();
    stream->send(http_request("GET", "/api/events", {host()}));
    ASSERT_EQ(events(*stream, 1).size(), 1u);
    // A content reader that kept answering "nothing yet" would have the loop spin; suspended,
    // the stream costs no turn of the loop until there is something to send.
    io_.restart();
    const std::size_t turns = io_.run_for(200ms);
    EXPECT_LT(turns, 20u);
    backend_.emit("report", "{}");
    EXPECT_EQ(events(*stream, 2).size(), 2u);
}

TEST_F(WebServerTest, QuietStreamsGetKeepAlives) {
    WebLimits limits = quick_limits();
    limits.http.stream_keepalive = 20ms;
    start({}, limits);
    auto stream = connect();
    stream->send(http_request("GET", "/api/events", {host()}));
    ASSERT_TRUE(test::run_until(io_, [&] {
        stream->poll();
        return stream->received().find("\r\n:\n\n\r\n") != std::string::npos;
    }));
}

TEST_F(WebServerTest, ASlowReaderIsDroppedAndTheOthersGoOn) {
    WebLimits limits = quick_limits();
    limits.http.stream_buffer = 8192;
    limits.http.stream_socket_buffer = 4096;
    start({}, limits);
    auto slow = connect({}, 4096);
    slow->send(http_request("GET", "/api/events", {host()}));
    auto fast = connect(OTHER_CLIENT);
    fast->send(http_request("GET", "/api/events", {host()}));
    ASSERT_TRUE(test::run_until(io_, [&] { return server_->http().stream_count() == 2; }));

    const std::string report = R"({"pad":")" + std::string(1000, 'r') + "\"}";
    std::size_t sent = 0;
    // The slow reader takes nothing; the kernel's buffers fill, then the stream's own.
    for (; sent < 2000 && server_->http().stream_count() == 2; ++sent) {
        backend_.emit("report", report);
        test::run_for(io_, 1ms);
        fast->poll();
    }
    EXPECT_LT(sent, 2000u) << "the slow reader was never dropped";
    ASSERT_TRUE(test::run_until(io_, [&] { return server_->http().stream_count() == 1; }));
    // Dropped means closed: once it reads what reached it, the slow reader finds the end.
    ASSERT_TRUE(test::run_until(io_, [&] { return slow->poll(), slow->closed(); }));
    bool ended = true;
    slow->events(&ended);
    EXPECT_FALSE(ended);  // no clean end: it was cut off

    backend_.emit("link", R"({"connected":true})");
    const auto received = events(*fast, sent + 2);
    ASSERT_EQ(received.size(), sent + 2);
    EXPECT_EQ(received.back().name, "link");
}

TEST_F(WebServerTest, AClientThatOpensTooManyStreamsLosesItsOldest) {
    WebLimits limits = quick_limits();
    limits.http.max_streams_per_client = 2;
    limits.http.max_streams = 3;
    start({}, limits);
    std::vector<std::unique_ptr<HttpClient>> streams;
    for (int i = 0; i < 3; ++i) {
        streams.push_back(connect());
        streams.back()->send(http_request("GET", "/api/events", {host()}));
        ASSERT_EQ(events(*streams.back(), 1).size(), 1u);
    }
    ASSERT_TRUE(test::run_until(io_, [&] { return streams[0]->poll(), streams[0]->closed(); }));
    EXPECT_EQ(server_->http().stream_count(), 2u);
    // Another client's two fill the server: the second of them is refused.
    auto other = connect(OTHER_CLIENT);
    other->send(http_request("GET", "/api/events", {host()}));
    ASSERT_EQ(events(*other, 1).size(), 1u);
    auto other_stream = connect(OTHER_CLIENT);
    other_stream->send(http_request("GET", "/api/events", {host()}));
    const auto refused = wait_for_answer(*other_stream);
    EXPECT_EQ(refused.status, 503);
}

TEST_F(WebServerTest, StoppingEndsStreamsCleanlyAndCancelsWaitingCommands) {
    backend_.answer_after = 10s;
    start();
    auto stream = connect();
    stream->send(http_request("GET", "/api/events", {host()}));
    ASSERT_EQ(events(*stream, 1).size(), 1u);
    auto command = connect();
    command->send(http_request("POST", "/api/command", {host(), "Content-Type: application/json"},
                               R"({"command":"home"})"));
    ASSERT_TRUE(test::run_until(io_, [&] { return backend_.commands.size() == 1; }));

    const auto begin = std::chrono::steady_clock::now();
    stop_server();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
    EXPECT_EQ(backend_.cancelled, 1);
    EXPECT_EQ(backend_.subscribers(), 0u);
    bool ended = false;
    ASSERT_TRUE(test::run_until(io_, [&] {
        stream->poll();
        stream->events(&ended);
        return ended;
    }));
    const auto answer = wait_for_answer(*command);
    EXPECT_EQ(answer.status, 503);
    // Nothing listens any more.
    EXPECT_THROW(HttpClient(SERVER, port_), std::runtime_error);
}

TEST_F(WebServerTest, LogoutEndsThatSessionsStreams) {
    start(PASSWORD);
    const auto mine = login();
    const auto theirs = login();
    auto my_stream = connect();
    my_stream->send(http_request("GET", "/api/events", {host(), mine}));
    auto their_stream = connect();
    their_stream->send(http_request("GET", "/api/events", {host(), theirs}));
    ASSERT_EQ(events(*my_stream, 1).size(), 1u);
    ASSERT_EQ(events(*their_stream, 1).size(), 1u);
    EXPECT_EQ(post("/api/logout", "{}", {mine}).status, 200);
    bool ended = false;
    ASSERT_TRUE(test::run_until(io_, [&] {
        my_stream->poll();
        my_stream->events(&ended);
        return ended;
    }));
    backend_.emit("report", "{}");
    EXPECT_EQ(events(*their_stream, 2).size(), 2u);
}

TEST_F(WebServerTest, APortInUseIsAnError) {
    start();
    WebSettings settings;
    settings.address = asio::ip::make_address(SERVER);
    settings.port = port_;
    WebServer second(io_.get_executor(), backend_, settings, quick_limits());
    EXPECT_THROW(second.start(), std::system_error);
}

}  // namespace
}  // namespace dustel::web
