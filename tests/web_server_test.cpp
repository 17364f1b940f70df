// The web page's server with a real HTTP client over loopback, and a scripted vacuum in place of
// the vacuum service: the API, its safety, and the server's limits. Every address (`::`) is
// served in a network namespace of the test's own, with IPv6 addresses of its own.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "daemon/web/server.hpp"
#include "support/file_text.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/loop_helpers.hpp"
#include "support/loopback.hpp"
#include "support/manual_clock.hpp"
#include "support/network_namespace.hpp"
#include "support/scripted_vacuum.hpp"
#include "support/temporary_directory.hpp"

namespace dustel::web {
namespace {

using namespace std::chrono_literals;
using test::Block;
using test::http_request;
using test::HttpAnswer;
using test::HttpClient;
using test::loopback;
using tuya::Json;

// Runs the web server and its HTTP clients on one event loop in the test's own thread. The tests
// drive that loop through run_until and run_for and poll the clients between turns, so a request
// gets its answer while a helper is waiting. The fixture's start() builds and starts the server
// over a scripted vacuum; then get, post and exchange send a request on a fresh connection, while
// streams, held connections and timed cases keep a client of their own. The schedules' tests
// extend the fixture with a scheduler on a hand-moved clock, which has to exist before start().
// The last test builds its own loop and server inside a separate network namespace.
const std::string SERVER = loopback(Block::web, 1);
// The server counts logins, requests, connections and streams by the address they come from, so a
// second loopback address as source is enough to appear as a second client.
const std::string OTHER_CLIENT = loopback(Block::web, 2);
// One of the wrong guesses further down, `correct horse`, is a prefix of this password, so a
// comparison that stopped at the shorter text would be noticed.
const std::string PASSWORD = "correct horse battery staple";

// Short login waits keep the tests quick: the first failure is held back 100 ms and the next 200
// ms, and the tests that measure time count on those numbers. The rate of requests is set so high
// that a test sending dozens in a row is not refused; the test of the rate lowers it again. What
// is not set here keeps the defaults of WebLimits.
WebLimits quick_limits() {
    WebLimits limits;
    limits.login.first_delay = 100ms;
    limits.login.max_delay = 400ms;
    limits.http.request_burst = 1000;
    limits.http.requests_per_second = 1000;
    return limits;
}

// Holds one server with its loop and its scripted vacuum. Nothing is served until the test calls
// start(), so a test can first give the vacuum a state, choose limits or set the scheduler.
// Helpers that build requests need the port and so work after start().
class WebServerTest : public ::testing::Test {
  protected:
    // An empty password means that no login is wanted. The scheduler pointer is handed over here,
    // so changing schedules_ after this call has no effect on the server.
    void start(std::string password = {}, WebLimits limits = quick_limits()) {
        WebSettings settings;
        settings.address = asio::ip::make_address(SERVER);
        settings.password = std::move(password);
        // The one name, besides the address itself, under which the tests reach the server; the
        // test of foreign hosts depends on it.
        settings.hosts = {"vacuum.home"};
        server_ = std::make_unique<WebServer>(io_.get_executor(), backend_, settings, limits,
                                              BatteryHistory(), schedules_);
        server_->start();
        // No port was set above, so the one in use is known after start() and read back here. Both
        // the connections and the Host header are built from it.
        port_ = server_->port();
    }

    // The server compares this header with its own address and port and answers 403 when they
    // differ, so a request without the right port would fail before reaching what the test is
    // about.
    std::string host() const { return "Host: " + SERVER + ":" + std::to_string(port_); }

    std::unique_ptr<HttpClient> connect(const std::string& source = {}, int receive_buffer = 0) {
        return std::make_unique<HttpClient>(SERVER, port_, source, receive_buffer);
    }

    /// Sends `request` on a new connection and waits (bounded) for the whole answer.
    HttpAnswer exchange(const std::string& request, const std::string& source = {}) {
        // The client lives as long as this call, so its connection is closed on return. The server
        // notices when the loop runs again, which is why tests that count connections wait for the
        // number to fall.
        auto client = connect(source);
        client->send(request);
        return wait_for_answer(*client);
    }

    // Drives the loop until the answer is whole or the server has closed without sending a byte.
    // The second case gives an HttpAnswer with status 0, which callers use to recognise a
    // connection closed without an answer.
    HttpAnswer wait_for_answer(HttpClient& client, std::chrono::milliseconds limit = 5s) {
        std::optional<HttpAnswer> answer;
        const bool done = test::run_until(
            io_,
            [&] {
                client.poll();
                answer = client.response();
                // A connection cut in the middle of an answer meets neither condition: the wait
                // then runs to its limit and is reported as a failure, with the bytes that did
                // come.
                return answer.has_value() || (client.closed() && client.received().empty());
            },
            limit);
        if (!done) ADD_FAILURE() << "no answer; received: " << client.received();
        return answer.value_or(HttpAnswer{});
    }

    // The Host header goes in front of the caller's headers. Tests that want another Host, or
    // none, build the request themselves and use exchange().
    HttpAnswer get(const std::string& path, std::vector<std::string> headers = {}) {
        headers.insert(headers.begin(), host());
        return exchange(http_request("GET", path, headers));
    }

    // Adds the JSON content type that the server insists on. Requests with another type or without
    // one are built by hand, since they are what the 415 cases are about.
    HttpAnswer post(const std::string& path, const std::string& body,
                    std::vector<std::string> headers = {}) {
        headers.insert(headers.begin(), {host(), "Content-Type: application/json"});
        return exchange(http_request("POST", path, headers, body));
    }

    /// The cookie that a successful login sets, as a request header.
    std::string login() {
        // Used by tests that started the server with PASSWORD. The check of the status is an
        // EXPECT because an ASSERT cannot return from a function with a result; without a cookie
        // the header comes out as a bare `Cookie: `.
        const auto answer = post("/api/login", Json{{"password", PASSWORD}}.dump());
        EXPECT_EQ(answer.status, 200) << answer.body;
        const auto set = answer.header("Set-Cookie").value_or("");
        // A browser sends back the name and value without the attributes, so the text is cut at
        // the first semicolon: `dusteld_session=ab; HttpOnly` becomes `Cookie:
        // dusteld_session=ab`.
        return "Cookie: " + set.substr(0, set.find(';'));
    }

    /// Drives the loop until `client` has received `count` events of its stream.
    std::vector<test::ServerEvent> events(HttpClient& client, std::size_t count) {
        // The result holds the events since the stream began, not just the new ones: after one
        // event has been read, asking for 3 gives that one again and two more. When the time runs
        // out, whatever has come is returned, so callers check the size before they index.
        std::vector<test::ServerEvent> received;
        test::run_until(io_, [&] {
            client.poll();
            received = client.events();
            return received.size() >= count;
        });
        return received;
    }

    /// The vacuum reports something new: a battery level it has not reported before.
    void report_something() { backend_.report({{"104", ++battery_}}); }

    // async_stop is a coroutine and needs the loop to make progress, so it is spawned and the loop
    // driven until its completion handler has run. The ASSERT leaves this helper, not the test
    // that called it.
    void stop_server() {
        bool stopped = false;
        asio::co_spawn(io_, server_->async_stop(), [&](std::exception_ptr) { stopped = true; });
        ASSERT_TRUE(test::run_until(io_, [&] { return stopped; }));
    }

    // The order of these members matters: they are destroyed from last to first, so the server
    // goes before the vacuum it watches and before the loop whose executor it holds.
    asio::io_context io_;
    test::ScriptedVacuum backend_;
    std::unique_ptr<WebServer> server_;
    // Zero until start() has read the server's port.
    std::uint16_t port_ = 0;
    // Raised before each use, so the first report says 1 and later ones differ from the one
    // before; an unchanged level might not count as news.
    int battery_ = 0;
    /// The scheduler the server is given; none by default.
    schedules::Scheduler* schedules_ = nullptr;
};

TEST_F(WebServerTest, StateAndHistoryAsTheVacuumGivesThem) {
    // Reported before the server exists, so the test also shows that a new server takes over what
    // the vacuum already knows, instead of waiting for the next report.
    backend_.report(Json::parse(R"({"15":"Running","104":87})"));
    backend_.link(true);
    start();
    auto answer = get("/api/state");
    EXPECT_EQ(answer.status, 200);
    // The body is the view's JSON to the letter, the same text with which an event stream begins.
    // The checks that follow read single members to show that the text itself is right.
    EXPECT_EQ(answer.body, server_->view().state_json());
    const Json state = Json::parse(answer.body);
    EXPECT_EQ(state["id"], "dustel-test");
    EXPECT_EQ(state["dps"], Json::parse(R"({"15":"Running","104":87})"));
    EXPECT_EQ(state["state"]["work_status"], "Running");
    EXPECT_EQ(state["connected"], true);
    EXPECT_TRUE(state["last_heard"].is_string());
    EXPECT_EQ(answer.header("Content-Type"), "application/json");
    EXPECT_EQ(answer.header("Cache-Control"), "no-store");
    EXPECT_EQ(answer.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(answer.header("Referrer-Policy"), "no-referrer");
    answer = get("/api/battery");
    EXPECT_EQ(answer.status, 200);
    const Json battery = Json::parse(answer.body);
    // One report with one level gives one point of history. The ASSERT protects the index in the
    // next check.
    ASSERT_EQ(battery.size(), 1u);
    EXPECT_EQ(battery[0]["level"], 87);
}

// Checks what makes the strict content policy workable: the page refers to its script and style by
// URL, and both are served by the program under those names.
TEST_F(WebServerTest, PageComesFromTheProgramWithItsScriptApart) {
    start();
    const auto page = get("/");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
    // The closing bracket is left out of the searched text on purpose, so the tag may carry
    // further attributes.
    EXPECT_NE(page.body.find(R"(<script src="/app.js")"), std::string::npos);
    EXPECT_NE(page.body.find(R"(<link rel="stylesheet" href="/style.css")"), std::string::npos);
    // No script inline, and none allowed.
    EXPECT_EQ(page.body.find("<script>"), std::string::npos);
    const auto policy = page.header("Content-Security-Policy").value_or("");
    EXPECT_NE(policy.find("script-src 'self'"), std::string::npos);
    EXPECT_NE(policy.find("default-src 'none'"), std::string::npos);
    // Rules out 'unsafe-inline' and 'unsafe-eval' with one search, in whichever directive they
    // might stand.
    EXPECT_EQ(policy.find("unsafe"), std::string::npos);
    EXPECT_EQ(page.header("X-Frame-Options"), "DENY");

    const auto script = get("/app.js");
    EXPECT_EQ(script.status, 200);
    EXPECT_EQ(script.header("Content-Type"), "text/javascript; charset=utf-8");
    // A status of 200 would also fit an empty script; a path that the page's script has to use
    // shows that the real one was served.
    EXPECT_NE(script.body.find("/api/events"), std::string::npos);
    EXPECT_EQ(get("/style.css").header("Content-Type"), "text/css; charset=utf-8");

    // Nothing is read from disk, whatever the path.
    for (const char* path : {"/index.html", "/../../etc/passwd", "/%2e%2e/etc/passwd",
                             "/web/app.js", "/api/", "/api/stat"}) {
        SCOPED_TRACE(path);
        // The paths cover other names of files that are served, climbing out of a directory
        // plainly and percent-encoded, and near misses of the API. `/api/stat` is the start of
        // `/api/state`, so routes have to match whole paths.
        EXPECT_EQ(get(path).status, 404);
    }
}

// Follows each kind of outcome from the scripted vacuum to the HTTP status and JSON that the page
// gets, and checks that what reached the vacuum was the command asked for.
TEST_F(WebServerTest, EachCommandReachesTheVacuumAndItsOutcomeComesBack) {
    using Kind = service::Outcome::Kind;
    using Command = test::ScriptedVacuum::Command;
    // The code is a signed 32-bit number in disguise: 0xfffffffd is 4294967293, and 4294967293 -
    // 4294967296 = -3. The answer's `return_code` gives the signed reading and its message the
    // unsigned one. Commands without an entry in this table are acknowledged.
    backend_.outcomes["pause"] = test::scripted_outcome(Kind::refused, 0xfffffffd);
    backend_.outcomes["find"] = test::scripted_outcome(Kind::no_answer);
    // The time in the message comes from the outcome, so this is what makes the expected text say
    // `within 5 s`; the test itself does not wait.
    backend_.outcomes["find"].waited = 5s;
    backend_.outcomes["play"] = test::scripted_outcome(Kind::not_connected);
    backend_.outcomes["clean"] = test::scripted_outcome(Kind::link_ended);
    start();
    // One request with the answer it must get. The command sent is optional because a request that
    // fails the server's own checks must not reach the vacuum.
    struct Case {
        std::string body;
        int status;
        std::string answer;
        std::optional<Command> sent;  // nothing: refused by the server, never sent
    };
    // The status tells where it went wrong: 400 for the request itself, 502 for a refusal by the
    // vacuum, 503 for no connection and 504 for no answer. A link that ended while waiting is told
    // as `no_answer` too, with its own message, because the command may have been carried out. The
    // last text needs the delimiter `R"j(` since it contains `)"`, which would end a plain raw
    // string.
    const Case cases[] = {
        {R"({"command":"home"})", 200, R"({"outcome":"acknowledged"})", Command{"home", ""}},
        {R"({"command":"speed","speed":"Max"})", 200, R"({"outcome":"acknowledged"})",
         Command{"speed", "Max"}},
        {R"({"command":"move","direction":"left"})", 200, R"({"outcome":"acknowledged"})",
         Command{"move", "left"}},
        {R"({"command":"pause"})", 502,
         R"({"outcome":"refused","return_code":-3,"message":"the vacuum refused it with return code 4294967293"})",
         Command{"pause", ""}},
        {R"({"command":"find"})", 504,
         R"({"outcome":"no_answer","message":"the vacuum did not answer within 5 s"})",
         Command{"find", ""}},
        {R"({"command":"clean"})", 504,
         R"({"outcome":"no_answer","message":"the link to the vacuum ended before it answered; it may have carried the command out"})",
         Command{"clean", ""}},
        {R"({"command":"play"})", 503,
         R"({"outcome":"not_connected","message":"the vacuum is not connected"})",
         Command{"play", ""}},
        {R"({"command":"mode","mode":"Kitchen"})", 400,
         R"({"outcome":"invalid","message":"the command 'Kitchen' is not a work mode; choose one of: auto, Nosweep, SmallRoom, Edge, Spot"})",
         std::nullopt},
        {R"({"command":"dance"})", 400,
         R"j({"outcome":"invalid","message":"the command 'dance' is not a command of the vacuum (clean, play, pause, home, find, mode, speed, move)"})j",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // The list of commands grows through the whole loop, so each case is judged by what it
        // added.
        const auto before = backend_.commands.size();
        const auto answer = post("/api/command", c.body);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.body, c.answer);
        if (c.sent) {
            // An ASSERT, since back() on an empty list would be undefined.
            ASSERT_EQ(backend_.commands.size(), before + 1);
            EXPECT_EQ(backend_.commands.back(), *c.sent);
        } else {
            EXPECT_EQ(backend_.commands.size(), before);
        }
    }
}

// A page of another site can have a browser post a form as text/plain or as a form type without
// asking the server first, but not as application/json. Insisting on that type is therefore part
// of the protection against foreign pages, not mere tidiness.
TEST_F(WebServerTest, CommandsOnlyAsAJsonObjectByPost) {
    start();
    struct Case {
        const char* name;
        std::string request;
        int status;
    };
    const std::string body = R"({"command":"home"})";
    // The order of the checks shows in the statuses: a wrong method gives 405, a wrong or absent
    // type 415 even with a good body, and a body of the right type that is not an object with a
    // textual command 400. `[1]` is valid JSON and still refused.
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
    // Checked once after the loop, which is enough: a single command let through by one of the
    // cases would leave the list filled.
    EXPECT_TRUE(backend_.commands.empty());
    EXPECT_EQ(post("/api/command", body, {"Content-Type: application/json; charset=utf-8"}).status,
              200);
}

// Walks one client through the whole life of a session: refused without one, failed logins, a good
// login, use of the cookie, logout, and the old cookie refused.
TEST_F(WebServerTest, WithAPasswordEverythingButTheLoginWantsASession) {
    start(PASSWORD);
    const auto session = get("/api/session");
    // The page has to ask this before it has a session, to know whether to show a login, so the
    // route answers without one.
    EXPECT_EQ(Json::parse(session.body), (Json{{"login_required", true}, {"logged_in", false}}));
    // The page itself holds nothing of the vacuum's.
    EXPECT_EQ(get("/").status, 200);
    for (const char* path : {"/api/state", "/api/battery", "/api/events"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(get(path).status, 401);
        // A cookie of the right name with a made-up value must fare no better than none.
        EXPECT_EQ(get(path, {"Cookie: dusteld_session=00ff"}).status, 401);
    }
    EXPECT_EQ(post("/api/command", R"({"command":"home"})").status, 401);
    // A 401 alone would not show that the command was held back; the empty list does.
    EXPECT_TRUE(backend_.commands.empty());

    auto wrong = post("/api/login", R"({"password":"correct horse"})");
    EXPECT_EQ(wrong.status, 401);
    // A failed login must not hand out a cookie, not even one without use.
    EXPECT_EQ(wrong.header("Set-Cookie"), std::nullopt);
    test::run_for(io_, 150ms);  // the failed login's wait
    // Valid JSON with a password that is a number: it is answered like a wrong password, not as a
    // malformed request.
    EXPECT_EQ(post("/api/login", R"({"password":7})").status, 401);
    // By the doubling of quick_limits a second failure may cost 200 ms, so 250 ms lies beyond it
    // and the right password is not refused for coming too early.
    test::run_for(io_, 250ms);

    const auto right = post("/api/login", Json{{"password", PASSWORD}}.dump());
    EXPECT_EQ(right.status, 200);
    const auto cookie = right.header("Set-Cookie").value_or("");
    EXPECT_TRUE(cookie.starts_with("dusteld_session=")) << cookie;
    EXPECT_NE(cookie.find("; HttpOnly"), std::string::npos);
    // HttpOnly keeps the cookie from scripts, and SameSite=Strict keeps the browser from sending
    // it along with requests that another site starts.
    EXPECT_NE(cookie.find("; SameSite=Strict"), std::string::npos);
    EXPECT_NE(cookie.find("; Path=/"), std::string::npos);
    const std::string header = "Cookie: " + cookie.substr(0, cookie.find(';'));

    EXPECT_EQ(get("/api/state", {header}).status, 200);
    EXPECT_EQ(post("/api/command", R"({"command":"home"})", {header}).status, 200);
    EXPECT_EQ(backend_.commands.size(), 1u);
    EXPECT_EQ(Json::parse(get("/api/session", {header}).body)["logged_in"], true);

    const auto out = post("/api/logout", "{}", {header});
    EXPECT_EQ(out.status, 200);
    // Max-Age=0 makes the browser drop its cookie at once.
    EXPECT_NE(out.header("Set-Cookie").value_or("").find("Max-Age=0"), std::string::npos);
    // Deleting the cookie in the browser is not enough: the session has to end in the server as
    // well, so the same header, sent again, is refused.
    EXPECT_EQ(get("/api/state", {header}).status, 401);
}

TEST_F(WebServerTest, FailedLoginsAreSlowedDownPerClient) {
    start(PASSWORD);
    // Measures the whole exchange, connecting included, so lower bounds are exact and upper bounds
    // need some room. The time runs while this thread drives the loop for the answer.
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
    // The first login has to be under way before the second is sent. The connection being counted
    // shows that it was accepted, and the 10 ms after it let the request be read; without them the
    // two could change places.
    ASSERT_TRUE(test::run_until(io_, [&] { return server_->http().connection_count() == 1; }));
    test::run_for(io_, 10ms);
    auto [hurried, hurried_took] = timed_login(PASSWORD);
    EXPECT_EQ(hurried.status, 429);
    // The header counts whole seconds, so a wait of some tenths of a second is told as 1 and not
    // as 0.
    EXPECT_EQ(hurried.header("Retry-After"), "1");
    // Less than the first delay of 100 ms: the refusal did not wait for the login that was being
    // held back.
    EXPECT_LT(hurried_took, 100ms);
    EXPECT_EQ(wait_for_answer(*first).status, 401);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 100ms);

    // Another client is not held up by this one's failures.
    auto [other, other_took] = timed_login("guess", OTHER_CLIENT);
    EXPECT_EQ(other.status, 401);
    // A first failure costs this client 100 ms. Had the failures of the other address counted for
    // it too, the wait would have been the doubled one, 200 ms, and the check would fail.
    EXPECT_LT(other_took, 200ms);

    // The next failure of the first client is held back twice as long.
    auto [second, second_took] = timed_login("guess 2");
    EXPECT_EQ(second.status, 401);
    // The second failure of this address: 100 ms doubled is 200 ms. The hurried login that was
    // refused with 429 did not count as a failure, or the wait would have been longer still.
    EXPECT_GE(second_took, 200ms);
    auto [right, right_took] = timed_login(PASSWORD);
    EXPECT_EQ(right.status, 200);
    // A right password is answered without a wait, even straight after a failure; what is slowed
    // down is the answer to a wrong one.
    EXPECT_LT(right_took, 100ms);
}

// Failures from many addresses put every login in line: passwords are checked one at a time,
// in the order the logins came; the owner's right one gets in after the turns ahead of it, and
// those of clients that have gone are given up without a wait.
TEST_F(WebServerTest, ManyFailedLoginsPutEveryLoginInLine) {
    WebLimits limits = quick_limits();
    // Three failures within the window of 60 s, from whatever addresses, switch the server to
    // checking logins one by one, 300 ms apart. The window is far longer than the test, so the
    // line stays in force to the end.
    limits.login.line_failures = 3;
    limits.login.line_window = 60s;
    limits.login.line_spacing = 300ms;
    start(PASSWORD, limits);
    // Sends the login and returns at once. The caller has to keep the client: destroying it closes
    // the connection, and a login whose client has gone loses its turn, which a later step uses.
    const auto login_from = [&](std::uint8_t client, const std::string& password) {
        auto connection = connect(loopback(Block::web, client));
        connection->send(http_request("POST", "/api/login",
                                      {host(), "Content-Type: application/json"},
                                      Json{{"password", password}}.dump()));
        return connection;
    };
    // Three addresses fail once each, checked at once as before.
    for (std::uint8_t client = 3; client <= 5; ++client) {
        auto attempt = login_from(client, "guess");
        // Waiting for each answer before the next attempt makes sure the failures have been
        // counted when the line is put to the test.
        EXPECT_EQ(wait_for_answer(*attempt, 2s).status, 401);
    }

    // Now three more addresses guess at once, and the owner comes last, from an address of its
    // own: one check each 300 ms.
    struct Attempt {
        // A login on its way. Status 0 stands for no answer yet, and the loop below goes by it.
        std::unique_ptr<HttpClient> client;
        std::chrono::steady_clock::time_point answered{};
        int status = 0;
    };
    std::vector<Attempt> attempts;
    for (std::uint8_t client = 6; client <= 8; ++client)
        attempts.push_back({login_from(client, "guess")});
    const auto begin = std::chrono::steady_clock::now();
    // Fixes the order of the line: the three guesses must have been accepted and read before the
    // owner's login is sent, or the owner could come ahead of them and the bounds below would mean
    // nothing.
    ASSERT_TRUE(test::run_until(io_, [&] { return server_->http().connection_count() == 3; }));
    test::run_for(io_, 30ms);
    attempts.push_back({login_from(11, PASSWORD)});
    // A client has one login in line at a time.
    auto hurried = login_from(8, PASSWORD);
    // Client 8 already has a guess in line, so even the right password is refused, and within 200
    // ms: the refusal takes no turn of its own.
    EXPECT_EQ(wait_for_answer(*hurried, 200ms).status, 429);
    ASSERT_TRUE(test::run_until(
        io_,
        [&] {
            // Polls each login that has no answer yet and notes the moment its answer is seen.
            // They have to be watched together, since waiting for one after another would give the
            // later ones wrong times.
            bool all = true;
            for (auto& attempt : attempts) {
                if (attempt.status != 0) continue;
                attempt.client->poll();
                if (const auto answer = attempt.client->response()) {
                    attempt.status = answer->status;
                    attempt.answered = std::chrono::steady_clock::now();
                } else {
                    all = false;
                }
            }
            return all;
        },
        10s));
    // Status 401 and not 429: being put in line is no refusal, and each guess is checked in the
    // end.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(attempts[i].status, 401) << i;
    // Each check a spacing after the one before; each wrong answer is held back its 100 ms.
    for (std::size_t i = 1; i < 3; ++i)
        EXPECT_GE(attempts[i].answered - attempts[i - 1].answered, 250ms) << i;
    EXPECT_EQ(attempts[3].status, 200);
    const auto owner_took = attempts[3].answered - begin;
    // Fourth in line, the owner has its turn three spacings after the first: 3 × 300 ms = 900 ms,
    // less 50 ms for timing. The upper bound shows that the line moves on.
    EXPECT_GE(owner_took, 850ms);
    EXPECT_LT(owner_took, 3s);
    attempts.clear();
    hurried.reset();
    // The clients were destroyed just before, but the server learns of it while the loop runs. The
    // counts of connections in the next step start from zero because of this wait.
    ASSERT_TRUE(test::run_until(io_, [&] { return server_->http().connection_count() == 0; }));

    // Three that guess and go away at once hold nobody up: their turns are given up.
    std::vector<std::unique_ptr<HttpClient>> gone;
    for (std::uint8_t client = 12; client <= 14; ++client) gone.push_back(login_from(client, "x"));
    ASSERT_TRUE(test::run_until(io_, [&] { return server_->http().connection_count() == 3; }));
    // Long enough for the three logins to be read and take their places, so that what follows is
    // about turns given up and not about requests that never arrived.
    test::run_for(io_, 30ms);
    gone.clear();
    auto owner = login_from(15, PASSWORD);
    const auto owner_began = std::chrono::steady_clock::now();
    EXPECT_EQ(wait_for_answer(*owner, 3s).status, 200);
    // Less than two spacings of 300 ms. Had the three abandoned logins kept their turns, the owner
    // would have waited for about 900 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - owner_began, 550ms);
    owner.reset();
    ASSERT_TRUE(test::run_until(io_, [&] { return server_->http().connection_count() == 0; }));

    // A login still in line when the server stops gets its answer, and nothing is left behind.
    auto waiting = login_from(16, "guess");
    auto behind = login_from(17, "guess");
    // Both logins have to be in line before the server stops, so that the second is cut off while
    // waiting for its turn.
    ASSERT_TRUE(test::run_until(io_, [&] { return server_->http().connection_count() == 2; }));
    test::run_for(io_, 30ms);
    stop_server();
    const auto cut_off = wait_for_answer(*behind);
    // The waiting login may be told 503 or have its connection closed, which wait_for_answer gives
    // as 0. What must not happen is a verdict on the password after the stop.
    EXPECT_TRUE(cut_off.status == 503 || cut_off.status == 0) << cut_off.status;
}

// At the limit a new login is still accepted and the oldest session gives way: with room for two,
// the third login ends the first session and leaves the second alone.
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

// A foreign page can reach the server through a name that it points at this machine, or by sending
// requests from the visitor's browser. The Host header gives away the first, Origin and
// Sec-Fetch-Site the second.
TEST_F(WebServerTest, ForeignHostOrOriginRefused) {
    start();
    const std::string port = std::to_string(port_);
    struct Case {
        const char* name;
        std::vector<std::string> headers;
        int status;
    };
    // The port belongs to the comparison in both headers: the right name with port 1 is refused as
    // a Host's port and as an Origin's. A listed name is accepted like the address. Sec-Fetch-Site
    // may say `none`, which browsers send for an address typed in, but not `same-site`, which is
    // still another origin.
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
        // Each case goes through a reading and a changing route with the same headers, so the
        // check cannot depend on the method. The content type is added so that a 415 does not hide
        // the result.
        auto post_headers = c.headers;
        post_headers.push_back("Content-Type: application/json");
        EXPECT_EQ(
            exchange(http_request("POST", "/api/command", post_headers, R"({"command":"home"})"))
                .status,
            c.status);
    }
    // Four of the cases expect 200, and each of those posts one command; the refused ones added
    // nothing.
    EXPECT_EQ(backend_.commands.size(), 4u);
    // HTTP/1.0 has no Host to check: refused too.
    EXPECT_EQ(exchange("GET /api/state HTTP/1.0\r\n\r\n").status, 403);
}

TEST_F(WebServerTest, OverlongAndMalformedRequests) {
    WebLimits limits = quick_limits();
    // Small enough that the oversized requests here stay short, and large enough for ordinary
    // requests to pass. The connection's memory of 8192 bytes is what the long header and the long
    // path, at 9000 each, do not fit in.
    limits.http.max_body = 1024;
    limits.http.connection_memory = 8192;
    start({}, limits);
    // Well-formed JSON with a valid command, so its size, about 2000 bytes against the limit of
    // 1024, is the one reason to refuse it.
    const std::string big_body = R"({"command":"home","pad":")" + std::string(2000, 'x') + "\"}";
    EXPECT_EQ(post("/api/command", big_body).status, 413);
    // Announced as small, sent in chunks that add up to more.
    std::string chunked =
        "POST /api/command HTTP/1.1\r\n" + host() +
        "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    // A chunk's size is written in hexadecimal: `200` is 512 bytes, and three of them make 1536,
    // more than the limit of 1024.
    for (int i = 0; i < 3; ++i) chunked += "200\r\n" + std::string(512, ' ') + "\r\n";
    chunked += "0\r\n\r\n";
    // The status is 411, length required: a chunked body is turned down for not saying its length,
    // before its size could matter.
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
    // Which of the two statuses comes depends on where the memory runs out, so both are accepted;
    // the same goes for the long path.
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
        // Status 0 is a connection closed without an answer. A 5xx would be wrong here, since the
        // mistake lies in the request.
        EXPECT_TRUE(answer.status == 0 || (answer.status >= 400 && answer.status < 500))
            << answer.status;
    }
    // The server is still there for the next.
    EXPECT_EQ(get("/api/state").status, 200);
}

TEST_F(WebServerTest, TooManyConnectionsAreClosedAtOnce) {
    WebLimits limits = quick_limits();
    // Two limits at work: 8 connections in total and 3 from one address. The test reaches the
    // second first, while there is still room in the server, and then the first with addresses
    // that hold one each.
    limits.http.max_connections = 8;
    limits.http.max_connections_per_client = 3;
    start({}, limits);
    std::vector<std::unique_ptr<HttpClient>> held;
    for (int i = 0; i < 3; ++i) held.push_back(connect());
    // Connecting succeeds in the kernel before the server has accepted, so the test waits for the
    // server's own count before it relies on it.
    ASSERT_TRUE(test::run_until(io_, [&] { return server_->http().connection_count() == 3; }));

    // A fourth from the same client is one too many for it; from another client it fits.
    auto extra = connect();
    // The comma makes poll() run first, so closed() speaks of the state just read. The client has
    // sent nothing: the server closes it on arrival.
    ASSERT_TRUE(test::run_until(io_, [&] { return extra->poll(), extra->closed(); }));
    held.push_back(connect(OTHER_CLIENT));
    ASSERT_TRUE(test::run_until(io_, [&] { return server_->http().connection_count() == 4; }));
    // Further clients with one each fill the server; the next is one too many for it.
    for (std::uint8_t client = 3; client <= 6; ++client)
        held.push_back(connect(loopback(Block::web, client)));
    // 3 from the first client, 1 from OTHER_CLIENT and 4 from the addresses 3 to 6 make 8.
    ASSERT_TRUE(test::run_until(io_, [&] { return server_->http().connection_count() == 8; }));
    auto ninth = connect(loopback(Block::web, 7));
    ASSERT_TRUE(test::run_until(io_, [&] { return ninth->poll(), ninth->closed(); }));
    EXPECT_EQ(server_->http().connection_count(), 8u);

    // A place that comes free serves the next.
    held.erase(held.begin());
    // A place comes free when the server has seen the close, so the next client is sent after the
    // count has dropped; otherwise it could still be turned away.
    ASSERT_TRUE(test::run_until(io_, [&] { return server_->http().connection_count() == 7; }));
    EXPECT_EQ(exchange(http_request("GET", "/api/state", {host()}), loopback(Block::web, 8)).status,
              200);
    // The held ones are still served.
    held.back()->send(http_request("GET", "/api/state", {host()}));
    // Turning others away must not have harmed the connections that were there before. This one
    // was idle through all of it.
    EXPECT_EQ(wait_for_answer(*held.back()).status, 200);
}

// Clients that open all they may and then send their headers a byte at a time (libmicrohttpd's
// idle timeout never comes) still leave room for another.
TEST_F(WebServerTest, AFewAddressesHoldingTheirShareLeaveRoomForAnother) {
    WebLimits limits = quick_limits();
    limits.http.max_connections = 16;
    limits.http.max_connections_per_client = 8;
    start({}, limits);
    // The blank line that ends the headers is missing, so this request remains unfinished however
    // much is added to its last header.
    const std::string slow_head = "GET /api/state HTTP/1.1\r\n" + host() + "\r\nX-Slow: ";
    struct Holder {
        std::uint8_t client;
        std::size_t kept;
    };
    // The share shrinks as the places fill: 6 of 16 for the first, 4 of the 10 left, 2 of 6.
    const Holder holders[] = {{3, 6}, {4, 4}, {5, 2}};
    std::vector<std::unique_ptr<HttpClient>> held;
    for (const auto& holder : holders) {
        SCOPED_TRACE(static_cast<int>(holder.client));
        std::vector<std::unique_ptr<HttpClient>> tries;
        for (int i = 0; i < 8; ++i) {
            tries.push_back(connect(loopback(Block::web, holder.client)));
            tries.back()->send(slow_head);
        }
        // Taken before the loop runs again, so the count is that of the earlier holders and
        // includes none of these eight tries.
        const std::size_t before = server_->http().connection_count();
        const auto settled = [&] {
            std::size_t closed = 0;
            for (const auto& client : tries) closed += (client->poll(), client->closed());
            // Settled when each try is accounted for, either closed or counted as a connection.
            // For the first holder that is 2 closed and 6 kept, 8 in all. Checking the count
            // sooner could catch it on its way.
            return closed + server_->http().connection_count() - before == tries.size();
        };
        ASSERT_TRUE(test::run_until(io_, settled));
        // Exactly the expected number: more would mean that the share did not shrink, fewer that a
        // client was refused while it was entitled to a place.
        EXPECT_EQ(server_->http().connection_count() - before, holder.kept);
        for (auto& client : tries)
            if (!client->closed()) held.push_back(std::move(client));
    }
    // One more byte of the unfinished header from each holder, so that the connections are active
    // and not merely idle when the fresh client comes.
    for (auto& client : held) client->send("x");
    test::run_for(io_, 20ms);
    // 6 + 4 + 2 = 12: the extra bytes cost the holders nothing, and 4 places are free.
    EXPECT_EQ(server_->http().connection_count(), 12u);

    // A fresh address is served; the holders get no more.
    EXPECT_EQ(exchange(http_request("GET", "/api/state", {host()}), loopback(Block::web, 6)).status,
              200);
    // Places are free, yet a client that already holds its share is closed, so it cannot take what
    // is left for others.
    auto more = connect(loopback(Block::web, 3));
    ASSERT_TRUE(test::run_until(io_, [&] { return more->poll(), more->closed(); }));
    for (const auto& client : held) EXPECT_FALSE((client->poll(), client->closed()));
}

// A request must be whole within the deadline, however steadily its bytes come: counted from
// the connection's opening, and for the next request on a kept connection from the answer
// before.
TEST_F(WebServerTest, ARequestMustComeInWithinItsDeadline) {
    WebLimits limits = quick_limits();
    // One second is short enough to test and long enough that the pauses of 600 ms below lie
    // within it, while two of them together do not.
    limits.http.request_deadline = 1000ms;
    start({}, limits);
    // Not for answers: a stream goes on for as long as it likes.
    auto stream = connect(OTHER_CLIENT);
    stream->send(http_request("GET", "/api/events", {host()}));
    // The stream is opened first and stays to the end of the test, well past several deadlines. It
    // is also the single connection that remains in the counts below.
    ASSERT_EQ(events(*stream, 1).size(), 1u);
    auto slow = connect();
    slow->send("GET /api/state HTTP/1.1\r\n" + host() + "\r\nX-Slow: ");
    const auto begin = std::chrono::steady_clock::now();
    auto last_byte = begin;
    const bool cut = test::run_until(
        io_,
        [&] {
            slow->poll();
            if (slow->closed()) return true;
            // A byte every 50 ms: never idle for long.
            if (std::chrono::steady_clock::now() - last_byte >= 50ms) {
                // Steady bytes keep an idle timeout from firing, so what ends this connection has
                // to be the deadline for the whole request.
                slow->send("y");
                last_byte = std::chrono::steady_clock::now();
            }
            return false;
        },
        5s);
    const auto took = std::chrono::steady_clock::now() - begin;
    ASSERT_TRUE(cut) << "a request that never ends was never cut off";
    // The clock starts after the connection was opened and the deadline runs from the opening, so
    // the measured time may fall a little short of 1000 ms.
    EXPECT_GE(took, 950ms);
    // The unfinished request is cut without an answer, not even an error.
    EXPECT_EQ(slow->received(), "");
    EXPECT_TRUE(test::run_until(io_, [&] { return server_->http().connection_count() == 1; }));

    // A kept connection: each request has the whole deadline from the answer before it.
    auto kept = connect();
    // 600 ms before the first request and 600 ms before the second add up to 1200 ms, more than
    // the deadline. Counted from the opening, the second request would be cut off; counted from
    // the answer before it, it has 400 ms to spare.
    test::run_for(io_, 600ms);
    kept->send(http_request("GET", "/api/state", {host()}));
    ASSERT_EQ(wait_for_answer(*kept).status, 200);
    test::run_for(io_, 600ms);
    kept->send(http_request("GET", "/api/battery", {host()}));
    ASSERT_TRUE(test::run_until(io_, [&] {
        kept->poll();
        // The vacuum has reported no battery level, so the second answer's body is `[]`. It is
        // looked for among the raw bytes because the first answer came on the same connection.
        return kept->closed() || kept->received().find("[]") != std::string::npos;
    }));
    EXPECT_FALSE(kept->closed()) << kept->received();
    // And one that sends no next request is closed a deadline after its last answer.
    const auto answered = std::chrono::steady_clock::now();
    ASSERT_TRUE(test::run_until(
        io_, [&] { return kept->poll(), kept->closed(); }, 5s));
    // The same deadline also limits the pause between requests: a kept connection on which nothing
    // follows is closed about a second after its last answer.
    EXPECT_GE(std::chrono::steady_clock::now() - answered, 950ms);

    backend_.link(true);
    // The stream's second event shows that it still delivers; an open socket alone would not.
    EXPECT_EQ(events(*stream, 2).size(), 2u);
    EXPECT_FALSE(stream->closed());
}

TEST_F(WebServerTest, RequestsPerSecondPerClient) {
    WebLimits limits = quick_limits();
    limits.http.requests_per_second = 1;
    // A burst of 3 with 1 request a second after it: three requests at once pass and the fourth is
    // refused, as long as they all come within about a second. Each get() opens a new connection,
    // so the count belongs to the address and not to the connection.
    limits.http.request_burst = 3;
    start({}, limits);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(get("/api/state").status, 200) << i;
    const auto refused = get("/api/state");
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.header("Retry-After"), "1");
    // Another route and method draw on the same allowance, and the command is refused before it
    // gets to the vacuum.
    EXPECT_EQ(post("/api/command", R"({"command":"home"})").status, 429);
    EXPECT_TRUE(backend_.commands.empty());
    // A second address has an allowance of its own and is not affected.
    const auto other = exchange(http_request("GET", "/api/state", {host()}), OTHER_CLIENT);
    EXPECT_EQ(other.status, 200);
}

TEST_F(WebServerTest, IdleConnectionsTimeOut) {
    WebLimits limits = quick_limits();
    // This limit takes whole seconds, so the test cannot be made faster by a smaller value. The
    // wait below allows 4 s for it.
    limits.http.idle_timeout_seconds = 1;  // libmicrohttpd's smallest
    start({}, limits);
    auto idle = connect();
    ASSERT_TRUE(test::run_until(io_, [&] { return server_->http().connection_count() == 1; }));
    ASSERT_TRUE(test::run_until(
        io_, [&] { return idle->poll(), idle->closed(); }, 4s));
    EXPECT_TRUE(test::run_until(io_, [&] { return server_->http().connection_count() == 0; }));
}

TEST_F(WebServerTest, EventsStartWithTheStateThenFollowTheVacuum) {
    backend_.link(true);
    start();
    // The server's view watches the vacuum from the start, before a single stream is open; it is
    // what fills the state and the battery history.
    EXPECT_EQ(backend_.watchers(), 1u);
    auto stream = connect();
    stream->send(http_request("GET", "/api/events", {host()}));
    auto received = events(*stream, 1);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].name, "state");
    // A new stream begins with the same text as `/api/state`, so a page needs no separate request
    // and cannot miss a change between the two.
    EXPECT_EQ(received[0].data, server_->view().state_json());
    const auto head = stream->response_head();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->header("Content-Type"), "text/event-stream");
    EXPECT_EQ(head->header("Cache-Control"), "no-store");

    backend_.report({{"104", 86}});
    backend_.link(false, "Connection reset by peer");
    // The state that was read above is counted again, so two new events mean 3 in all, in the
    // order in which the vacuum told them.
    received = events(*stream, 3);
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[1].name, "report");
    const Json report = Json::parse(received[1].data);
    EXPECT_EQ(report["dps"], Json::parse(R"({"104":86})"));
    // The report carries the raw value under `104` and the decoded one under its name; the page
    // needs no table of its own.
    EXPECT_EQ(report["state"]["battery_level"], 86);
    EXPECT_TRUE(report["time"].is_string());
    EXPECT_EQ(received[2].name, "link");
    const Json link = Json::parse(received[2].data);
    EXPECT_EQ(link["connected"], false);
    EXPECT_EQ(link["reason"], "Connection reset by peer");
    EXPECT_TRUE(link["time"].is_string());
}

TEST_F(WebServerTest, AQuietStreamCostsNothingWhileItWaits) {
    start();
    auto stream = connect();
    stream->send(http_request("GET", "/api/events", {host()}));
    ASSERT_EQ(events(*stream, 1).size(), 1u);
    // A content reader that kept answering "nothing yet" would have the loop spin; suspended,
    // the stream costs no turn of the loop until there is something to send.
    io_.restart();
    // run_for returns how many handlers it ran in these 200 ms. A stream that kept asking for
    // content would run up thousands, while 20 leaves room for a few timers.
    const std::size_t turns = io_.run_for(200ms);
    EXPECT_LT(turns, 20u);
    report_something();
    // Being suspended must not mean being forgotten: the next report has to wake the stream.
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
        // The searched bytes are one chunk of the chunked answer: the end of its size line, the
        // three bytes `:` and two line feeds, and the chunk's own end. In an event stream a line
        // that begins with a colon is a comment and makes no event, so events() would not show it
        // and the raw text has to be searched.
        return stream->received().find("\r\n:\n\n\r\n") != std::string::npos;
    }));
}

TEST_F(WebServerTest, ASlowReaderIsDroppedAndTheOthersGoOn) {
    WebLimits limits = quick_limits();
    // Small buffers on both sides, here and in the slow client, make the stream fill up after a
    // few dozen kilobytes at most instead of megabytes.
    limits.http.stream_buffer = 8192;
    limits.http.stream_socket_buffer = 4096;
    start({}, limits);
    auto slow = connect({}, 4096);
    slow->send(http_request("GET", "/api/events", {host()}));
    auto fast = connect(OTHER_CLIENT);
    fast->send(http_request("GET", "/api/events", {host()}));
    ASSERT_TRUE(test::run_until(io_, [&] { return server_->http().stream_count() == 2; }));

    const std::string report(1000, 'r');
    std::size_t sent = 0;
    // The slow reader takes nothing; the kernel's buffers fill, then the stream's own.
    for (; sent < 2000 && server_->http().stream_count() == 2; ++sent) {
        backend_.report({{"1", report + std::to_string(sent)}});
        test::run_for(io_, 1ms);
        fast->poll();
    }
    EXPECT_LT(sent, 2000u) << "the slow reader was never dropped";
    ASSERT_TRUE(test::run_until(io_, [&] { return server_->http().stream_count() == 1; }));
    // Dropped means closed: once it reads what reached it, the slow reader finds the end.
    ASSERT_TRUE(test::run_until(io_, [&] { return slow->poll(), slow->closed(); }));
    // Starts as true so that the check below can pass only if events() has set it to false. A
    // stream that the server ends properly closes with a last chunk, which a dropped one lacks.
    bool ended = true;
    slow->events(&ended);
    EXPECT_FALSE(ended);  // no clean end: it was cut off

    backend_.link(true);
    // One state at the start, `sent` reports and the link event at the end: after 50 reports that
    // is 52. The exact number shows that dropping the slow reader cost the fast one nothing.
    const auto received = events(*fast, sent + 2);
    ASSERT_EQ(received.size(), sent + 2);
    EXPECT_EQ(received.back().name, "link");
}

TEST_F(WebServerTest, AClientThatOpensTooManyStreamsLosesItsOldest) {
    WebLimits limits = quick_limits();
    // Two streams for one client and three for the server. A page that is reloaded may leave an
    // old stream behind, so at the client's own limit the newest is kept and the oldest closed.
    limits.http.max_streams_per_client = 2;
    limits.http.max_streams = 3;
    start({}, limits);
    std::vector<std::unique_ptr<HttpClient>> streams;
    for (int i = 0; i < 3; ++i) {
        streams.push_back(connect());
        streams.back()->send(http_request("GET", "/api/events", {host()}));
        ASSERT_EQ(events(*streams.back(), 1).size(), 1u);
    }
    // The first stream had already delivered its state, so it was a working stream that had to
    // give way and not one that failed to open.
    ASSERT_TRUE(test::run_until(io_, [&] { return streams[0]->poll(), streams[0]->closed(); }));
    EXPECT_EQ(server_->http().stream_count(), 2u);
    // Another client's two fill the server: the second of them is refused.
    auto other = connect(OTHER_CLIENT);
    other->send(http_request("GET", "/api/events", {host()}));
    ASSERT_EQ(events(*other, 1).size(), 1u);
    auto other_stream = connect(OTHER_CLIENT);
    other_stream->send(http_request("GET", "/api/events", {host()}));
    const auto refused = wait_for_answer(*other_stream);
    // Two streams of the first client and one of this client make 3, the server's limit. This
    // client is below its own limit of two, so nothing of its own gives way, and another client's
    // stream is not closed for it: the new one gets 503.
    EXPECT_EQ(refused.status, 503);
}

TEST_F(WebServerTest, StoppingEndsStreamsCleanlyAndCancelsWaitingCommands) {
    // Far longer than the test may take, so the command is certainly still waiting when the server
    // stops.
    backend_.answer_after = 10s;
    start();
    auto stream = connect();
    stream->send(http_request("GET", "/api/events", {host()}));
    ASSERT_EQ(events(*stream, 1).size(), 1u);
    auto command = connect();
    command->send(http_request("POST", "/api/command", {host(), "Content-Type: application/json"},
                               R"({"command":"home"})"));
    // The command has to be with the vacuum before the stop, otherwise there would be nothing to
    // cancel.
    ASSERT_TRUE(test::run_until(io_, [&] { return backend_.commands.size() == 1; }));

    const auto begin = std::chrono::steady_clock::now();
    stop_server();
    // Well below the 10 s of the vacuum's answer, so the stop cancels the waiting command instead
    // of sitting it out.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
    EXPECT_EQ(backend_.cancelled, 1);
    // The page's view keeps the battery history while the server lives, and no longer.
    EXPECT_EQ(backend_.watchers(), 1u);
    bool ended = false;
    ASSERT_TRUE(test::run_until(io_, [&] {
        stream->poll();
        stream->events(&ended);
        // Set when the stream has had its proper ending, in contrast to the slow reader's, which
        // is cut off.
        return ended;
    }));
    const auto answer = wait_for_answer(*command);
    // The command's client is told 503 and not left with a closed connection, though the command
    // was cancelled.
    EXPECT_EQ(answer.status, 503);
    // Nothing listens any more.
    EXPECT_THROW(HttpClient(SERVER, port_), std::runtime_error);
    server_.reset();
    EXPECT_EQ(backend_.watchers(), 0u);
}

// A stream is checked for a session when it opens, so a logout has to end the streams that are
// already running. It must pick those of its own session: both streams here come from the same
// address and differ just in their cookies.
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
    report_something();
    // The other session's stream still works after the logout, shown by a new report and not only
    // by its being open.
    EXPECT_EQ(events(*their_stream, 2).size(), 2u);
}

TEST_F(WebServerTest, APortInUseIsAnError) {
    start();
    WebSettings settings;
    settings.address = asio::ip::make_address(SERVER);
    // Asks for the very port that the fixture's server listens on. The error comes from start(),
    // not from the constructor, so a caller can build the server first and deal with the failure
    // when starting it.
    settings.port = port_;
    WebServer second(io_.get_executor(), backend_, settings, quick_limits());
    EXPECT_THROW(second.start(), std::system_error);
}

// ---- the schedules ----------------------------------------------------------------------------

// The vacuum as the schedules see it: at its dock, taking every command.
class DockedVacuum final : public schedules::ScheduleVacuum {
  public:
    // Each command as one text, `clean` or `speed Max`, in the order in which they came.
    std::vector<std::string> sent;

    bool link_up() const override { return true; }
    std::optional<std::string> activity() const override { return "docked"; }
    asio::awaitable<std::optional<std::string>> command(std::string name,
                                                        std::string argument) override {
        sent.push_back(argument.empty() ? name : name + " " + argument);
        // An empty result means that the vacuum took the command; a text would be the reason why
        // it did not. The coroutine finishes without waiting.
        co_return std::nullopt;
    }
    // The callback is dropped, so nothing that happens at this vacuum wakes the scheduler; in
    // these tests it moves by its clock and by edits.
    tuya::Subscription watch(std::function<void()>) override { return {}; }
};

std::chrono::system_clock::time_point wall(std::string_view rfc3339) {
    // The parsed value is used unchecked, so the text has to be a valid RFC 3339 time.
    return std::chrono::system_clock::time_point(*schedules::parse_rfc3339(rfc3339));
}

// The server with a scheduler of its own over a directory of the test's, its clocks moved by
// hand: a Monday, a minute before ten, in Berlin.
class WebSchedulesTest : public WebServerTest {
  protected:
    // Runs before the test's body, so schedules_ is set when the test calls start(). settle() lets
    // the scheduler get as far as waiting for its clock; moving the clock before that could go
    // unnoticed.
    void SetUp() override {
        scheduler_ = std::make_shared<schedules::Scheduler>(
            io_.get_executor(), vacuum_, clock_, berlin_,
            schedules::ScheduleStore(directory_.path(), berlin_));
        scheduler_->start();
        clock_.settle();
        schedules_ = scheduler_.get();
    }
    // The members of this class are destroyed before those of its base, so the server, which holds
    // a plain pointer to the scheduler, would outlive it. It is therefore destroyed here first.
    // Then the scheduler is stopped and given its turns while the clock, the vacuum and the
    // directory still exist.
    void TearDown() override {
        server_.reset();
        scheduler_->stop();
        clock_.settle();
    }

    // Like get() and post(), but for any method. Requests with PUT and POST get the JSON type that
    // the server insists on; GET and DELETE go without one.
    HttpAnswer send(const std::string& method, const std::string& path, const std::string& body,
                    std::vector<std::string> headers = {}) {
        headers.insert(headers.begin(), host());
        if (method == "POST" || method == "PUT")
            headers.push_back("Content-Type: application/json");
        return exchange(http_request(method, path, headers, body));
    }

    /// What the schedules' file holds now ("" when there is none).
    std::string file() const { return test::file_text(directory_.path() / "schedules.json"); }

    // Adds a schedule directly in the scheduler, as another front end would, without passing the
    // web server and its login. Returns the new id, or an empty text if there is none.
    std::string add(std::string_view json) {
        const auto outcome = scheduler_->add(Json::parse(json));
        EXPECT_EQ(outcome.kind, schedules::EditOutcome::Kind::stored) << outcome.error.text();
        return outcome.schedule.value("id", "");
    }

    test::TemporaryDirectory directory_{"dustel-web-schedules"};
    schedules::TimeZone berlin_ = *schedules::TimeZone::named("Europe/Berlin");
    // 29 March 2027 is a Monday and the day after summer time began, hence +02:00. One minute
    // later a schedule for Monday at ten is due. The clock stands still unless a test moves it,
    // which makes the planned times below exact.
    test::ManualClock clock_{io_, wall("2027-03-29T09:59:00+02:00")};
    DockedVacuum vacuum_;
    std::shared_ptr<schedules::Scheduler> scheduler_;
};

TEST_F(WebSchedulesTest, EachRouteTakesWhatASchedulesIsAndRefusesTheRest) {
    start();
    // The clock says Monday 09:59, so the next run is the same day at 10:00 and not the Friday
    // after.
    const auto added =
        send("POST", "/api/schedules", R"({"days":["mon","fri"],"time":"10:00","minutes":45})");
    ASSERT_EQ(added.status, 201) << added.body;
    const std::string id = Json::parse(added.body).value("id", "");
    ASSERT_EQ(id.size(), 8u) << added.body;
    // The whole text is compared, so the order of the members and the nulls for what was not given
    // belong to the promise made to clients.
    EXPECT_EQ(
        added.body,
        R"({"id":")" + id +
            R"(","enabled":true,"days":["mon","fri"],"time":"10:00","action":"clean",)"
            R"("mode":null,"speed":null,"minutes":45,"next_run":"2027-03-29T10:00:00+02:00"})");
    EXPECT_EQ(added.header("Content-Type"), "application/json");
    const auto list = get("/api/schedules");
    EXPECT_EQ(list.status, 200);
    EXPECT_EQ(list.body, R"({"timezone":"Europe/Berlin","paused":false,"schedules":[)" +
                             Json::parse(added.body).dump() + R"(],"history":[]})");
    // Being in the list shows the scheduler's memory; being in the file shows that the schedule
    // would survive a restart.
    EXPECT_NE(file().find(id), std::string::npos);

    const std::string one = "/api/schedules/" + id;
    const std::string none = "/api/schedules/00000000";
    const std::string good = R"({"days":["mon"],"time":"10:00"})";
    // A request that must change nothing, with its expected answer. `allow` is the Allow header
    // that a 405 has to carry, empty where it is not checked.
    struct Case {
        const char* name;
        std::string method;
        std::string path;
        std::string body;
        int status;
        std::string answer;  // the body, or "" for any
        std::string allow{};
    };
    // Builds the answer to a bad member, for example `{"error":"time: is
    // missing","field":"time"}`: the message for people and the name of the field, so that the
    // page can point at it.
    const auto field = [](const std::string& name, const std::string& error) {
        return Json{{"error", name + ": " + error}, {"field", name}}.dump();
    };
    const Case cases[] = {
        {"a day that is none", "POST", "/api/schedules",
         R"({"days":["mon","someday"],"time":"10:00"})", 400,
         field(
             "days",
             R"("someday" is not a day of the week; choose from: mon, tue, wed, thu, fri, sat, sun)")},
        {"no day", "POST", "/api/schedules", R"({"days":[],"time":"10:00"})", 400,
         field("days", "must name at least one day")},
        {"no time", "POST", "/api/schedules", R"({"days":["mon"]})", 400,
         field("time", "is missing")},
        {"a time past the day", "POST", "/api/schedules", R"({"days":["mon"],"time":"24:00"})", 400,
         field("time", R"("24:00" is not a time of day, HH:MM from 00:00 to 23:59)")},
        {"an action that is none", "POST", "/api/schedules",
         R"({"days":["mon"],"time":"10:00","action":"dance"})", 400,
         field("action", R"("dance" is not an action; choose clean or home)")},
        {"a mode the vacuum has not", "POST", "/api/schedules",
         R"({"days":["mon"],"time":"10:00","mode":"Kitchen"})", 400,
         field(
             "mode",
             "'Kitchen' is not a work mode; choose one of: auto, Nosweep, SmallRoom, Edge, Spot")},
        {"a speed the vacuum has not", "POST", "/api/schedules",
         R"({"days":["mon"],"time":"10:00","speed":"Loud"})", 400, ""},
        {"no minutes", "POST", "/api/schedules", R"({"days":["mon"],"time":"10:00","minutes":0})",
         400, field("minutes", "0 is not a number of minutes from 1 to 1440")},
        {"minutes as text", "POST", "/api/schedules",
         R"({"days":["mon"],"time":"10:00","minutes":"45"})", 400,
         field("minutes", R"("45" is not a number of minutes from 1 to 1440)")},
        {"a mode to go home in", "POST", "/api/schedules",
         R"({"days":["mon"],"time":"10:00","action":"home","mode":"Edge"})", 400,
         field("mode", "goes only with the action clean")},
        {"a member of no schedule", "POST", "/api/schedules",
         R"({"days":["mon"],"time":"10:00","colour":"red"})", 400,
         field("colour", "is not a member of a schedule")},
        {"not JSON", "POST", "/api/schedules", "{days", 400,
         R"({"error":"the body must be one JSON object"})"},
        {"a list", "POST", "/api/schedules", "[]", 400,
         R"({"error":"the body must be one JSON object"})"},
        {"too large", "POST", "/api/schedules",
         R"({"days":["mon"],"time":"10:00","x":")" + std::string(5000, 'x') + "\"}", 413,
         R"({"error":"the request body is too large"})"},
        {"replaced with a bad time", "PUT", one, R"({"days":["mon"],"time":"7:00"})", 400,
         field("time", R"("7:00" is not a time of day, HH:MM from 00:00 to 23:59)")},
        {"replacing one that is not", "PUT", none, good, 404,
         R"({"error":"no schedule has that id"})"},
        {"removing one that is not", "DELETE", none, "", 404,
         R"({"error":"no schedule has that id"})"},
        {"the list by DELETE", "DELETE", "/api/schedules", "", 405, "", "GET, HEAD, POST"},
        {"one by GET", "GET", one, "", 405, "", "PUT, DELETE"},
        {"one by POST", "POST", one, good, 405, "", "PUT, DELETE"},
        {"pausing by GET", "GET", "/api/schedules/pause", "", 405, "", "POST"},
        {"resuming by PUT", "PUT", "/api/schedules/resume", "{}", 405, "", "POST"},
        {"below an id", "PUT", one + "/days", good, 404, R"({"error":"not found"})"},
        {"no id", "DELETE", "/api/schedules/", "", 404, R"({"error":"not found"})"},
        {"a path that only begins alike", "GET", "/api/schedulesx", "", 404,
         R"({"error":"not found"})"},
    };
    // The state before the loop is the measure for all the cases, so a change made by one of them
    // is caught in that case and in those after it.
    const Json before = scheduler_->view(true);
    const std::string stored = file();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = send(c.method, c.path, c.body);
        EXPECT_EQ(answer.status, c.status);
        if (!c.answer.empty()) {
            EXPECT_EQ(answer.body, c.answer);
        } else if (c.status == 400) {
            EXPECT_TRUE(Json::parse(answer.body)["error"].get<std::string>().starts_with(
                "speed: 'Loud' is not"))
                << answer.body;
        }
        if (!c.allow.empty()) {
            EXPECT_EQ(answer.header("Allow"), c.allow);
        }
        // Nothing stored, nothing planned anew.
        EXPECT_EQ(scheduler_->view(true), before);
        // The file is compared as well as the view, since a refused change might have been written
        // without showing in memory.
        EXPECT_EQ(file(), stored);
    }

    // Replaced: the id kept, the next run planned anew.
    const auto replaced =
        send("PUT", one, R"({"days":["sat","sun"],"time":"08:30","action":"home"})");
    EXPECT_EQ(replaced.status, 200);
    EXPECT_EQ(
        replaced.body,
        R"({"id":")" + id +
            R"(","enabled":true,"days":["sat","sun"],"time":"08:30","action":"home",)"
            R"("mode":null,"speed":null,"minutes":null,"next_run":"2027-04-03T08:30:00+02:00"})");
    // What was given back goes back changed, as the page's switch sends it.
    Json off = Json::parse(replaced.body);
    // The body is the server's own answer with one member changed, so it carries `id` and
    // `next_run` along. Those are accepted here, although a member that belongs to no schedule,
    // such as `colour`, is refused.
    off["enabled"] = false;
    const auto disabled = send("PUT", one, off.dump());
    EXPECT_EQ(disabled.status, 200);
    // A schedule that is switched off has no next run; null tells the page so, and switching it on
    // again plans one.
    EXPECT_EQ(Json::parse(disabled.body)["next_run"], nullptr);
    EXPECT_EQ(Json::parse(disabled.body)["enabled"], false);
    off["enabled"] = true;
    EXPECT_EQ(send("PUT", one, off.dump()).status, 200);

    const auto paused = send("POST", "/api/schedules/pause", "{}");
    EXPECT_EQ(paused.status, 200);
    EXPECT_EQ(Json::parse(paused.body), scheduler_->view(false));
    EXPECT_EQ(Json::parse(paused.body)["paused"], true);
    // The pause takes away the planned time without switching the schedule off, so resuming needs
    // no memory of which ones were on.
    EXPECT_EQ(Json::parse(paused.body)["schedules"][0]["next_run"], nullptr);
    EXPECT_TRUE(scheduler_->paused());
    // Said twice, still done once.
    EXPECT_EQ(send("POST", "/api/schedules/pause", "{}").status, 200);
    const auto resumed = send("POST", "/api/schedules/resume", "{}");
    EXPECT_EQ(resumed.status, 200);
    EXPECT_EQ(Json::parse(resumed.body)["paused"], false);
    // The clock has not moved, so resuming plans the same Saturday as before the pause.
    EXPECT_EQ(Json::parse(resumed.body)["schedules"][0]["next_run"], "2027-04-03T08:30:00+02:00");
    EXPECT_FALSE(scheduler_->paused());

    const auto removed = send("DELETE", one, "");
    EXPECT_EQ(removed.status, 200);
    EXPECT_EQ(removed.body, R"({"removed":")" + id + R"("})");
    // A second removal is told apart from the first, since the id no longer exists.
    EXPECT_EQ(send("DELETE", one, "").status, 404);
    EXPECT_EQ(Json::parse(get("/api/schedules").body)["schedules"], Json::array());
    EXPECT_EQ(file().find(id), std::string::npos);
}

// Goes through the routes of the schedules and tries on each the ways in which a request can lack
// the right to it, then the same request properly made. The final success shows that the refusals
// were due to the headers and not to a bad request.
TEST_F(WebSchedulesTest, EachRouteWantsALoginAndThePagesOwnSite) {
    start(PASSWORD);
    const std::string id = add(R"({"days":["mon"],"time":"10:00"})");
    const std::string good = R"({"days":["tue"],"time":"11:00"})";
    struct Route {
        std::string method;
        std::string path;
        std::string body;
        int status;  // logged in, from the page
    };
    // In this order, each after the one before has been done.
    const Route routes[] = {
        {"GET", "/api/schedules", "", 200},           {"POST", "/api/schedules", good, 201},
        {"PUT", "/api/schedules/" + id, good, 200},   {"POST", "/api/schedules/pause", "{}", 200},
        {"POST", "/api/schedules/resume", "{}", 200}, {"DELETE", "/api/schedules/" + id, "", 200},
    };
    const std::string port = std::to_string(port_);
    const std::string cookie = login();
    struct Refusal {
        const char* name;
        std::vector<std::string> headers;
        int status;
    };
    // The last three carry a valid cookie and are refused all the same: a browser sends its cookie
    // without asking the user, so a login alone does not show that the page's own script made the
    // request.
    const Refusal refusals[] = {
        {"no login", {}, 401},
        {"a session that is none", {"Cookie: dusteld_session=00ff"}, 401},
        {"another site's page", {cookie, "Origin: http://evil.example"}, 403},
        {"the same name on another port", {cookie, "Origin: http://" + SERVER + ":1"}, 403},
        {"said by the browser", {cookie, "Sec-Fetch-Site: cross-site"}, 403},
    };
    for (const auto& route : routes) {
        SCOPED_TRACE(route.method + " " + route.path);
        const Json before = scheduler_->view(true);
        for (const auto& refusal : refusals) {
            SCOPED_TRACE(refusal.name);
            EXPECT_EQ(send(route.method, route.path, route.body, refusal.headers).status,
                      refusal.status);
            // Checked after each refusal, because a status can be right even though the change was
            // made first.
            EXPECT_EQ(scheduler_->view(true), before);
        }
        if (route.method == "POST" || route.method == "PUT") {
            // As a form of another site would send it.
            const auto form =
                exchange(http_request(route.method, route.path,
                                      {host(), cookie, "Content-Type: text/plain"}, route.body));
            // Logged in and with no foreign origin, the request fails on its content type alone.
            EXPECT_EQ(form.status, 415);
            EXPECT_EQ(scheduler_->view(true), before);
        }
        const auto done = send(route.method, route.path, route.body,
                               {cookie, "Origin: http://" + SERVER + ":" + port});
        EXPECT_EQ(done.status, route.status) << done.body;
    }
    // One schedule was there, the POST added a second and the DELETE removed the first, so one is
    // left.
    EXPECT_EQ(scheduler_->view(false)["schedules"].size(), 1u);
}

TEST_F(WebSchedulesTest, AChangeThatCannotBeStoredIsAnErrorAndChangesNothing) {
    start();
    const std::string id = add(R"({"days":["mon"],"time":"10:00"})");
    // Taken while the store still works; a failed change has to leave the scheduler at exactly
    // this state.
    const Json before = scheduler_->view(true);
    // Where the file was to be written is gone.
    std::filesystem::remove_all(directory_.path());
    test::LogCapture log(tuya::log::Level::info);
    const std::string answer =
        R"({"error":"the change could not be stored, and nothing was changed"})";
    const struct {
        const char* method;
        std::string path;
        std::string body;
    } cases[] = {
        {"POST", "/api/schedules", R"({"days":["tue"],"time":"11:00"})"},
        {"PUT", "/api/schedules/" + id, R"({"days":["tue"],"time":"11:00"})"},
        {"POST", "/api/schedules/pause", "{}"},
        {"DELETE", "/api/schedules/" + id, ""},
    };
    // None of these changes takes effect, so the id stays valid and the DELETE at the end still
    // finds its schedule and fails on storing, not with 404.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        const auto refused = send(c.method, c.path, c.body);
        EXPECT_EQ(refused.status, 500);
        EXPECT_EQ(refused.body, answer);
        EXPECT_EQ(scheduler_->view(true), before);
    }
    // One error line for each of the four cases, with the client's address and the file, while the
    // client itself is told neither the path nor the system's error.
    EXPECT_EQ(std::count_if(log.lines.begin(), log.lines.end(),
                            [](const std::string& line) {
                                return line.starts_with("ERROR:") &&
                                       line.find(
                                           "web page: a change of the schedules from 127.0.0.1 "
                                           "is not stored: ") != std::string::npos &&
                                       line.find("schedules.json") != std::string::npos;
                            }),
              4)
        << ::testing::PrintToString(log.lines);
}

// Every change is told on the page's stream, as the vacuum's state is: the page's own and those
// of the other front ends, and each run with its outcome. A run is stored, then its schedule
// planned anew: one event tells both.
TEST_F(WebSchedulesTest, TheStreamTellsEachChangeAndEachRunOnce) {
    start();
    auto stream = connect();
    stream->send(http_request("GET", "/api/events", {host()}));
    // With a scheduler present a stream begins with two events, the vacuum's state and then the
    // schedules; without one it begins with the state alone, as a later test shows.
    auto received = events(*stream, 2);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].name, "state");
    EXPECT_EQ(received[1].name, "schedules");
    EXPECT_EQ(received[1].data, scheduler_->view(true).dump());

    const auto added = send("POST", "/api/schedules", R"({"days":["mon","fri"],"time":"10:00"})");
    ASSERT_EQ(added.status, 201);
    const std::string id = Json::parse(added.body)["id"];
    received = events(*stream, 3);
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[2].name, "schedules");
    // The event carries the whole list and not the difference, so a page can replace what it shows
    // without working out a change.
    EXPECT_EQ(Json::parse(received[2].data)["schedules"], Json::array({Json::parse(added.body)}));

    // Changed without the page: told all the same.
    ASSERT_TRUE(scheduler_->set_enabled(id, false).kind == schedules::EditOutcome::Kind::stored);
    // The loop does not run between the two edits, so they are told in one event that holds the
    // final state. The counts of 4 here and 5 below would not fit otherwise.
    ASSERT_TRUE(scheduler_->set_enabled(id, true).kind == schedules::EditOutcome::Kind::stored);
    received = events(*stream, 4);
    ASSERT_EQ(received.size(), 4u);
    EXPECT_EQ(received[3].data, scheduler_->view(true).dump());

    // From 09:59 to 10:00, the moment at which the schedule is due.
    clock_.advance(std::chrono::minutes(1));
    // No mode or speed was given, so a plain `clean` is the one command sent.
    EXPECT_EQ(vacuum_.sent, std::vector<std::string>{"clean"});
    received = events(*stream, 5);
    ASSERT_EQ(received.size(), 5u);
    const Json told = Json::parse(received[4].data);
    EXPECT_EQ(told["history"], Json::parse(R"([{"time":"2027-03-29T10:00:00+02:00","schedule":")" +
                                           id + R"(","outcome":"started","reason":null}])"));
    // The run on Monday is done, so the next one is on Friday 2 April at the same time of day.
    EXPECT_EQ(told["schedules"][0]["next_run"], "2027-04-02T10:00:00+02:00");
    test::run_for(io_, 100ms);
    stream->poll();
    // A second event for the same run would come shortly after the first; 100 ms without one show
    // that storing the run and planning the next are told together.
    EXPECT_EQ(stream->events().size(), 5u);
}

// A daemon without schedules (its file could not be used) has the routes all the same, and says
// why they do nothing.
TEST_F(WebServerTest, WithoutSchedulesTheirRoutesSaySo) {
    // The fixture's scheduler pointer is still null here, which is how the server is told that
    // there are no schedules.
    start();
    const std::string answer = R"({"error":"this dusteld keeps no schedules: its log says why"})";
    const struct {
        const char* method;
        const char* path;
        int status;
    } cases[] = {
        {"GET", "/api/schedules", 503},          {"POST", "/api/schedules", 503},
        {"PUT", "/api/schedules/0badf00d", 503}, {"DELETE", "/api/schedules/0badf00d", 503},
        {"POST", "/api/schedules/pause", 503},   {"POST", "/api/schedules/resume", 503},
        {"GET", "/api/schedules/pause", 405},
    };
    // A wrong method still gives 405, as the last case shows: the routes and their methods are
    // checked before the question whether there is a scheduler.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        const auto refused = exchange(http_request(
            c.method, c.path, {host(), "Content-Type: application/json"},
            std::string_view(c.method) == "GET" || std::string_view(c.method) == "DELETE"
                ? ""
                : R"({"days":["mon"],"time":"10:00"})"));
        EXPECT_EQ(refused.status, c.status);
        if (c.status == 503) {
            EXPECT_EQ(refused.body, answer);
        }
    }
    // The stream tells the vacuum alone.
    auto stream = connect();
    stream->send(http_request("GET", "/api/events", {host()}));
    ASSERT_EQ(events(*stream, 1).size(), 1u);
    // The event with the schedules would follow the state directly, so a short wait is enough to
    // show that it does not come.
    test::run_for(io_, 50ms);
    stream->poll();
    EXPECT_EQ(stream->events().size(), 1u);
}

// An IPv6 address on the namespace's loopback interface, in a network of its own (/64), usable at
// once: duplicate address detection, which would hold it back for a while, is off on loopback.
bool add_address(const std::string& address) {
    std::ofstream("/proc/sys/net/ipv6/conf/lo/accept_dad") << "0\n";
    // The socket carries no data; the request to set an address merely needs an IPv6 socket to be
    // made on.
    const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Has the layout of the kernel's own structure for this request: the address, the length of
    // its prefix and the number of the interface. The order and the types of the members must stay
    // as they are.
    struct {
        in6_addr address;
        std::uint32_t prefix_length;
        int interface;
    } request{};
    ::inet_pton(AF_INET6, address.c_str(), &request.address);
    request.prefix_length = 64;
    request.interface = static_cast<int>(::if_nametoindex("lo"));
    const bool added = ::ioctl(fd, SIOCSIFADDR, &request) == 0;
    ::close(fd);
    return added;
}

// `::` is every address, IPv4 as well as IPv6, and an IPv4 client of it is its IPv4 address to
// the Host check, the logs and the limits; an IPv6 client is its /64 to the limits.
TEST(WebServerEveryAddress, ServesIPv4AndIPv6AndCountsAnIPv6NetworkAsOneClient) {
    if (!test::can_make_network_namespaces()) GTEST_SKIP() << "needs root for a network namespace";
    // Runs the body in a process of its own that ends with code 0 if it succeeded. The change of
    // network namespace and the added addresses therefore do not reach the other tests.
    EXPECT_EXIT(
        test::alone([] {
            // The first two addresses share the network fd00:20::/64, and the third lies in
            // another. The checks on what counts as one client rest on this.
            for (const char* address : {"fd00:20::2", "fd00:20::3", "fd00:21::2"})
                ASSERT_TRUE(add_address(address)) << address << ": " << std::strerror(errno);
            asio::io_context io;
            test::ScriptedVacuum backend;
            WebSettings settings;
            settings.address = asio::ip::make_address("::");
            settings.password = PASSWORD;
            WebLimits limits = quick_limits();
            // With two connections to a client, a third one shows whether two addresses are
            // counted together.
            limits.http.max_connections_per_client = 2;
            WebServer server(io.get_executor(), backend, settings, limits);
            server.start();
            const std::string port = std::to_string(server.port());
            // Sends a request and waits for the answer on a client that the caller keeps. With an
            // empty request it just waits for the answer to one sent earlier.
            const auto ask = [&](HttpClient& client, const std::string& request) {
                client.send(request);
                std::optional<HttpAnswer> answer;
                test::run_until(io, [&] {
                    client.poll();
                    answer = client.response();
                    return answer.has_value() || client.closed();
                });
                return answer.value_or(HttpAnswer{});
            };
            const auto login = [&](const std::string& address, const std::string& host,
                                   const std::string& password, const std::string& source = {}) {
                HttpClient client(address, server.port(), source);
                return ask(client, http_request("POST", "/api/login",
                                                {"Host: " + host + ":" + port,
                                                 "Origin: http://" + host + ":" + port,
                                                 "Content-Type: application/json"},
                                                Json{{"password", password}}.dump()));
            };

            test::LogCapture log(tuya::log::Level::info);
            struct Case {
                const char* address;
                const char* host;
            };
            // The address connected to and the name in the Host header, as they go together in
            // practice. An IPv6 address stands in brackets there, to keep its colons apart from
            // the port's.
            const Case cases[] = {
                {"127.0.0.1", "127.0.0.1"}, {"127.0.0.1", "localhost"},     {"::1", "[::1]"},
                {"::1", "localhost"},       {"fd00:20::2", "[fd00:20::2]"},
            };
            for (const auto& c : cases) {
                SCOPED_TRACE(std::string(c.address) + " as " + c.host);
                EXPECT_EQ(login(c.address, c.host, PASSWORD).status, 200);
            }
            // Whatever the logger's name.
            EXPECT_EQ(std::count_if(log.lines.begin(), log.lines.end(),
                                    [](const std::string& line) {
                                        return line.starts_with("INFO:") &&
                                               line.ends_with(":web page: 127.0.0.1 logged in\n");
                                    }),
                      2)
                << ::testing::PrintToString(log.lines);

            // Two connections of one /64 are all that one client may hold here; another network
            // is another client.
            ASSERT_TRUE(test::run_until(io, [&] { return server.http().connection_count() == 0; }));
            std::vector<std::unique_ptr<HttpClient>> held;
            held.push_back(std::make_unique<HttpClient>("fd00:20::2", server.port(), "fd00:20::2"));
            held.push_back(std::make_unique<HttpClient>("fd00:20::2", server.port(), "fd00:20::2"));
            ASSERT_TRUE(test::run_until(io, [&] { return server.http().connection_count() == 2; }))
                << server.http().connection_count();
            // Another address, but the same /64 as the two that are held, so this is the third
            // connection of one client and is closed.
            HttpClient neighbour("fd00:20::2", server.port(), "fd00:20::3");
            EXPECT_TRUE(test::run_until(io, [&] { return neighbour.poll(), neighbour.closed(); }));
            HttpClient stranger("fd00:20::2", server.port(), "fd00:21::2");
            // The stranger's network differs, so it is accepted although the first network is at
            // its limit: 2 + 1 = 3.
            EXPECT_TRUE(test::run_until(io, [&] { return server.http().connection_count() == 3; }));
            held.clear();

            // While the failed login of one address of a /64 is held back, the whole /64 waits.
            ASSERT_TRUE(test::run_until(io, [&] { return server.http().connection_count() == 1; }));
            HttpClient guess("fd00:20::2", server.port(), "fd00:20::2");
            guess.send(
                http_request("POST", "/api/login",
                             {"Host: [fd00:20::2]:" + port, "Content-Type: application/json"},
                             R"({"password":"guess"})"));
            ASSERT_TRUE(test::run_until(io, [&] { return server.http().connection_count() == 2; }));
            // The guess has to be read and its answer held back before the others try; the first
            // delay is 100 ms, so after 20 ms it is still pending.
            test::run_for(io, 20ms);
            // The right password from a neighbouring address is refused while the guess is held
            // back, just as a second login from the same IPv4 address would be; from the other
            // network it succeeds in the next check.
            EXPECT_EQ(login("fd00:20::2", "[fd00:20::2]", PASSWORD, "fd00:20::3").status, 429);
            EXPECT_EQ(login("fd00:20::2", "[fd00:20::2]", PASSWORD, "fd00:21::2").status, 200);
            // Collects the answer to the guess sent above: held back, but not lost.
            EXPECT_EQ(ask(guess, "").status, 401);
            server.stop();
        }),
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace dustel::web
