/*
 * Answers the page's requests: handle checks where a request comes from, route picks the answer,
 * and session_of guards the state, events, commands and schedules when a password is set. Commands
 * run as coroutines over the backend; a login is checked at once or, when many fail, after its
 * turn in line_. Events of the view and the scheduler are broadcast to the open streams, which
 * carry their session's tag so that ending a session can end them. Handlers and login coroutines
 * that may run after the server is gone hold a weak pointer to alive_ and test it before they
 * touch a member.
 */
#include "daemon/web/server.hpp"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdint>
#include <string>
#include <variant>

#include "daemon/backend/command_request.hpp"
#include "daemon/backend/outcome_name.hpp"
#include "daemon/http/event_text.hpp"
#include "daemon/http/log.hpp"
#include "daemon/web/api_answers.hpp"
#include "daemon/web/page.hpp"
#include "daemon/web/schedule_routes.hpp"
#include "daemon/web/secret_compare.hpp"

namespace dustel::web {
namespace {

using tuya::Json;

// Scripts and styles only from this server's own files (no inline script, no eval), requests
// only to itself, and no framing by another page.
const HttpFields SECURITY_HEADERS = {
    {"Content-Security-Policy",
     "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
     "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"X-Frame-Options", "DENY"},
    {"Cross-Origin-Opener-Policy", "same-origin"},
    {"Cross-Origin-Resource-Policy", "same-origin"},
    {"Cache-Control", "no-store"},
};

// An IPv6 address stands in brackets in a URL and a Host header, so that its colons are not read
// as a port's: ::1 becomes [::1].
std::string host_text(const asio::ip::address& address) {
    return address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
}

HostRules host_rules(const WebSettings& settings, std::uint16_t port) {
    HostRules rules;
    rules.port = port;
    if (!settings.address.is_unspecified()) rules.names.push_back(host_text(settings.address));
    rules.names.insert(rules.names.end(), settings.hosts.begin(), settings.hosts.end());
    return rules;
}

// The daemon answers as a gateway to the vacuum: 502 when the vacuum refused, 504 when no answer
// came back, 503 when there was no link to send over. An invalid argument leaves the switch for
// the 400 below.
unsigned outcome_status(const service::Outcome& outcome) {
    switch (outcome.kind) {
        case service::Outcome::Kind::acknowledged:
            return 200;
        case service::Outcome::Kind::refused:
            return 502;
        case service::Outcome::Kind::no_answer:
        case service::Outcome::Kind::link_ended:
        case service::Outcome::Kind::cancelled:
            return 504;
        case service::Outcome::Kind::not_connected:
            return 503;
        case service::Outcome::Kind::invalid_argument:
            break;
    }
    return 400;
}

// The command as a log line shows it: its JSON, cut short.
std::string shown(const Json& command) {
    // A text of 64 bytes is logged whole, one of 65 is cut to 64 with dots after it. Dumping
    // escapes control characters, so a line break in a client's string cannot begin a log line of
    // its own.
    constexpr std::size_t LIMIT = 64;
    const std::string text = command.dump(-1, ' ', false, Json::error_handler_t::replace);
    return text.size() <= LIMIT ? text : text.substr(0, LIMIT) + "...";
}

HttpResponse outcome_response(const service::Outcome& outcome) {
    Json body = Json::object();
    body["outcome"] = daemon::outcome_name(outcome);
    // As the vacuum means it: a signed code on the wire as 32 bits ("-3").
    if (outcome.kind == service::Outcome::Kind::refused)
        body["return_code"] = static_cast<std::int32_t>(outcome.return_code);
    if (const std::string message = service::outcome_text(outcome); !message.empty())
        body["message"] = message;
    return json_response(outcome_status(outcome),
                         body.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void log_command(const std::string& what, const std::string& client,
                 const service::Outcome& outcome) {
    const std::string message = service::outcome_text(outcome);
    // Each command from the page is an event of the daemon's journal; one that did not take
    // effect is a warning.
    web_log.log(outcome.acknowledged() ? tuya::log::Level::info : tuya::log::Level::warning,
                "{} from {}: {}{}", what, client, daemon::outcome_name(outcome),
                message.empty() ? "" : ": " + message);
}

// The command and both texts are taken by value because the coroutine runs on after route has
// returned and its request is gone. It touches nothing of the server, only the backend, which must
// outlive it.
asio::awaitable<HttpResponse> run_command(daemon::VacuumBackend& vacuum,
                                          service::ResolvedCommand command, std::string what,
                                          std::string client) {
    const service::Outcome outcome = co_await vacuum.command(std::move(command));
    log_command(what, client, outcome);
    co_return outcome_response(outcome);
}

// Holds the answer back on a timer, so the loop goes on serving others meanwhile. The response
// lives in the coroutine, and no server member is used after the wait.
asio::awaitable<HttpResponse> answer_later(HttpResponse response, std::chrono::milliseconds delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
    co_return response;
}

// Retry-After counts whole seconds, so the wait is rounded up and is at least 1: 1 ms gives 1,
// 1500 ms gives 2. Rounding down would invite a client back too early.
HttpResponse too_many_logins(std::chrono::milliseconds wait) {
    HttpResponse refusal = error_response(429, "too many failed logins: wait a moment");
    refusal.headers.emplace_back(
        "Retry-After", std::to_string(std::max<long long>(1, (wait.count() + 999) / 1000)));
    return refusal;
}

// Streams are tagged and ended by this same text, so both sides must build it here. It names the
// session by its id, which keeps the cookie's token out of the HTTP server's tags.
std::string session_tag(std::uint64_t id) {
    return "session " + std::to_string(id);
}

std::string session_cookie(std::string_view token, std::chrono::seconds lifetime) {
    // No Secure attribute: the page is served over plain HTTP on the home network.
    return std::string(SESSION_COOKIE) + "=" + std::string(token) +
           "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" + std::to_string(lifetime.count());
}

}  // namespace

// Nothing listens yet, but view_ follows the vacuum and records battery levels from here on. The
// host rules stay empty until start knows the port.
WebServer::WebServer(asio::any_io_executor executor, daemon::VacuumBackend& vacuum,
                     WebSettings settings, WebLimits limits, BatteryHistory history,
                     schedules::Scheduler* schedules)
    : executor_(executor),
      vacuum_(vacuum),
      view_(vacuum, std::move(history)),
      settings_(std::move(settings)),
      limits_(limits),
      sessions_(limits.max_sessions, limits.session_lifetime),
      guard_(limits.login),
      line_(executor, limits.login.line_spacing),
      http_(executor, *this,
            HttpServerOptions{settings_.address, settings_.port, limits.http, SECURITY_HEADERS}),
      schedules_(schedules),
      sweep_timer_(executor) {}

WebServer::~WebServer() {
    stop();
}

// Listening comes first: the host rules need the port really bound, which may differ from the one
// in the settings when that is 0. If listening throws, nothing has been subscribed and no timer
// runs.
void WebServer::start() {
    http_.start();
    hosts_ = host_rules(settings_, http_.port());
    subscription_ = view_.watch(
        [this](const PageEvent& event) { http_.broadcast(event_text(event.name, event.json)); });
    if (schedules_) {
        schedule_changes_ = schedules_->watch_changes([this] { schedules_changed(); });
        schedule_runs_ =
            schedules_->watch_runs([this](const schedules::RunRecord&) { schedules_changed(); });
    }
    sweep();
    web_log.info("web page at http://{}:{}/{}", host_text(settings_.address), http_.port(),
                 settings_.password.empty() ? "" : " (login required)");
}

// A stream's session is looked at only when the stream opens, so one that runs out later has to
// have its streams ended here. That happens at the next sweep, by default up to 60 seconds after.
// Each sweep arms the timer for the next; a cancelled timer ends the chain.
void WebServer::sweep() {
    for (const auto id : sessions_.expire(WebSessions::Clock::now()))
        http_.end_streams(session_tag(id));
    sweep_timer_.expires_after(limits_.session_sweep);
    sweep_timer_.async_wait([this, alive = std::weak_ptr<bool>(alive_)](std::error_code error) {
        if (!error && !alive.expired()) sweep();
    });
}

// The first change posts a handler and those that follow find the flag set. The JSON is built when
// the handler runs, so it holds all of them; the flag is cleared before that, so a later change
// posts again.
void WebServer::schedules_changed() {
    if (schedules_pending_) return;
    schedules_pending_ = true;
    asio::post(executor_, [this, alive = std::weak_ptr<bool>(alive_)] {
        if (alive.expired()) return;
        schedules_pending_ = false;
        // Stopping: the streams are ending, and hear of nothing more.
        if (!schedule_changes_) return;
        http_.broadcast(event_text("schedules", schedules_json()));
    });
}

// Needs a scheduler: the callers reach this only when schedules_ is set.
std::string WebServer::schedules_json() const {
    return schedules_->view(true).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The subscriptions go first, so that no new event is broadcast into streams that are being ended.
// alive_ is kept, since the server still exists while this waits.
asio::awaitable<void> WebServer::async_stop() {
    subscription_.reset();
    schedule_changes_.reset();
    schedule_runs_.reset();
    sweep_timer_.cancel();
    co_await http_.async_stop();
}

// alive_ goes first, so that queued handlers and waiting logins find the server gone. The
// destructor calls this again after an explicit stop. alive_ is not made anew, so a stopped server
// cannot be started again: its sweep would not repeat.
void WebServer::stop() {
    alive_.reset();
    subscription_.reset();
    schedule_changes_.reset();
    schedule_runs_.reset();
    sweep_timer_.cancel();
    http_.stop();
}

std::optional<std::uint64_t> WebServer::session_of(const HttpRequest& request) const {
    const auto token = request.cookie(SESSION_COOKIE);
    if (!token) return std::nullopt;
    return sessions_.find(*token, WebSessions::Clock::now());
}

// Host is required: a foreign name made to resolve to this address still arrives in it, though the
// browser takes such a page for same-origin. Origin and Sec-Fetch-Site are judged only when
// present, as clients other than browsers need not send them.
HttpReply WebServer::handle(HttpRequest request) {
    const auto host = request.header("Host");
    if (!host || !host_allowed(*host, hosts_, request.local_address))
        return error_response(403, "this server does not answer to that host name");
    if (const auto origin = request.header("Origin");
        origin && !origin_allowed(*origin, hosts_, request.local_address))
        return error_response(403, "requests from other sites are refused");
    // Browsers say where a request comes from; only the page itself and the address bar may.
    if (const auto site = request.header("Sec-Fetch-Site");
        site && *site != "same-origin" && *site != "none")
        return error_response(403, "requests from other sites are refused");
    return route(request);
}

HttpReply WebServer::route(HttpRequest& request) {
    const std::string& path = request.path;
    const bool get = request.method == "GET" || request.method == "HEAD";
    const bool post = request.method == "POST";

    // The page's files are the same for everyone and hold no state of the vacuum, so they are
    // served without a session; a visitor needs them to log in.
    if (!path.starts_with("/api/")) {
        for (const PageFile& file : page_files()) {
            if (file.path != path) continue;
            if (!get) return method_not_allowed("GET, HEAD");
            return HttpResponse{200, std::string(file.content_type), std::string(file.body), {}};
        }
        return error_response(404, "not found");
    }

    if (path == "/api/session") {
        if (!get) return method_not_allowed("GET, HEAD");
        return session_state(request);
    }
    if (path == "/api/login") {
        if (!post) return method_not_allowed("POST");
        return login(request);
    }
    if (path == "/api/logout") {
        if (!post) return method_not_allowed("POST");
        return logout(request);
    }

    // A new API path must be added to this list, or it gets 404. It also needs a branch of its own
    // below, as what no branch takes ends as an event stream. Unknown paths are refused before the
    // login is asked for, so a wrong address does not look like a missing login.
    const bool scheduled = is_schedules_path(path);
    const bool known = scheduled || path == "/api/state" || path == "/api/battery" ||
                       path == "/api/events" || path == "/api/command";
    if (!known) return error_response(404, "not found");
    const auto session = session_of(request);
    if (!settings_.password.empty() && !session) return error_response(401, "log in first");

    if (scheduled) return schedules_answer(schedules_, request);

    if (path == "/api/command") {
        if (!post) return method_not_allowed("POST");
        auto body = json_body(request);
        if (auto* refusal = std::get_if<HttpResponse>(&body)) return std::move(*refusal);
        const Json& object = std::get<Json>(body);
        // Read once, over the command table: what is not a command of the vacuum, or not with a
        // value it takes, is never sent.
        daemon::ParsedCommand parsed = daemon::parse_command_object(object);
        // The outcome is made by hand, so that a command refused here is logged and answered in
        // the same form as one the backend has judged.
        if (!parsed.command) {
            service::Outcome refused{service::Outcome::Kind::invalid_argument};
            refused.reason = "the command " + parsed.problem;
            log_command(shown(object), request.client, refused);
            return outcome_response(refused);
        }
        return run_command(vacuum_, std::move(*parsed.command), shown(object), request.client);
    }
    if (!get) return method_not_allowed("GET, HEAD");
    if (path == "/api/state") return json_response(200, view_.state_json());
    if (path == "/api/battery") return json_response(200, view_.battery_json());
    return events(session);
}

// The stream opens with the whole state and the schedules, so a page that reconnects catches up on
// what it missed without asking.
HttpReply WebServer::events(std::optional<std::uint64_t> session) {
    HttpEventStream stream;
    // The browser waits this long before it reconnects a stream that broke.
    stream.head.body = "retry: 3000\n\n" + event_text("state", view_.state_json());
    if (schedules_) stream.head.body += event_text("schedules", schedules_json());
    // Asks a proxy such as nginx to pass events on at once rather than collect them in its buffer.
    stream.head.headers.emplace_back("X-Accel-Buffering", "no");
    if (session) stream.tag = session_tag(*session);
    return stream;
}

// Answers 200 with or without a session, so the page can ask whether to show its login. Without a
// password everyone counts as logged in.
HttpResponse WebServer::session_state(const HttpRequest& request) const {
    Json body = Json::object();
    body["login_required"] = !settings_.password.empty();
    body["logged_in"] = settings_.password.empty() || session_of(request).has_value();
    return json_response(200, body.dump());
}

HttpReply WebServer::login(const HttpRequest& request) {
    auto body = json_body(request);
    if (auto* refusal = std::get_if<HttpResponse>(&body)) return std::move(*refusal);
    if (settings_.password.empty()) return json_response(200, R"({"logged_in":true})");
    const auto now = LoginGuard::Clock::now();
    const std::string& client = request.client_group;
    // While a client's wait lasts its password is not even looked at, so a right one is refused
    // too.
    if (const auto wait = guard_.wait(client, now); wait.count() > 0) return too_many_logins(wait);
    // A client has one login in line at a time, or one client could fill the line.
    if (lined_up_.contains(client))
        return too_many_logins(limits_.login.line_spacing * (line_.waiting() + 1));
    // The body is not const here, so a missing key reads as null. That, or a value that is not a
    // string, goes on as no password and counts as a failed login.
    const Json& given = std::get<Json>(body)["password"];
    std::optional<std::string> password;
    if (given.is_string()) password = given.get<std::string>();
    // With the line not in use the password is checked at once, and only a failure's answer is
    // held back. Clearing the flag lets the log announce the line again the next time it forms.
    if (!guard_.in_line(now)) {
        line_announced_ = false;
        auto [response, delay] = check_password(request, password);
        if (delay.count() == 0) return response;
        return answer_later(std::move(response), delay);
    }
    // Entered before the coroutine's first step, so that a second login of this client arriving in
    // between is already refused.
    lined_up_.insert(client);
    return login_in_line(request, std::move(password), alive_);
}

// The request and the weak pointer are copies held by the coroutine, since neither the caller's
// request nor the server need exist when it resumes.
asio::awaitable<HttpResponse> WebServer::login_in_line(HttpRequest request,
                                                       std::optional<std::string> password,
                                                       std::weak_ptr<bool> alive) {
    // The first step runs on a later turn of the loop, when the server may be gone.
    if (alive.expired()) co_return error_response(503, "the server is stopping");
    bool turn = false;
    try {
        turn = co_await line_.turn(request.client_present);
    } catch (...) {
        // The wait also ends with an error when the line is destroyed, and by then lined_up_ must
        // not be touched. In a living server the entry has to go, or this client's logins would be
        // refused from then on.
        if (!alive.expired()) lined_up_.erase(request.client_group);
        throw;
    }
    // Stopped while in line: the answer goes nowhere.
    if (alive.expired()) co_return error_response(503, "the server is stopping");
    lined_up_.erase(request.client_group);
    // Gone: nobody reads the answer, and its password is not checked.
    if (!turn) co_return error_response(408, "the client went away");
    auto [response, delay] = check_password(request, password);
    // Past this point only the coroutine's own values are used, so the server may go away during
    // the delay.
    if (delay.count() > 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor, delay);
        co_await timer.async_wait(asio::use_awaitable);
    }
    co_return response;
}

// Does the check and its bookkeeping in one step, without waiting; the caller holds the answer
// back for the time returned, which is zero for a right password.
std::pair<HttpResponse, std::chrono::milliseconds> WebServer::check_password(
    const HttpRequest& request, const std::optional<std::string>& password) {
    const auto now = LoginGuard::Clock::now();
    if (password && secret_matches(*password, settings_.password)) {
        guard_.succeeded(request.client_group);
        // Opening a session can push out another when the limit is reached, and the streams of
        // that one must end with it.
        const auto opened = sessions_.open(WebSessions::Clock::now());
        if (opened.evicted) http_.end_streams(session_tag(*opened.evicted));
        web_log.info("web page: {} logged in", request.client);
        HttpResponse response = json_response(200, R"({"logged_in":true})");
        response.headers.emplace_back("Set-Cookie",
                                      session_cookie(opened.token, sessions_.lifetime()));
        return {std::move(response), std::chrono::milliseconds(0)};
    }
    const auto delay = guard_.failed(request.client_group, now);
    web_log.warning("web page: failed login from {}", request.client);
    // Asked after the failure is counted, so the very login that brings the line about announces
    // it, and those after it stay silent until login finds the line no longer in use.
    if (guard_.in_line(now) && !line_announced_) {
        line_announced_ = true;
        web_log.warning(
            "web page: {} logins failed within {} s: every login now waits its turn, {} ms apart",
            limits_.login.line_failures,
            std::chrono::duration_cast<std::chrono::seconds>(limits_.login.line_window).count(),
            limits_.login.line_spacing.count());
    }
    return {error_response(401, "wrong password"), delay};
}

// Without a session this still answers 200 and clears the cookie, so logging out twice does no
// harm. The cookie's name and Path must match those it was set with, or the browser would keep it.
HttpResponse WebServer::logout(const HttpRequest& request) {
    if (const auto session = session_of(request)) {
        sessions_.close(*session);
        http_.end_streams(session_tag(*session));
    }
    HttpResponse response = json_response(200, R"({"logged_in":false})");
    response.headers.emplace_back(
        "Set-Cookie",
        std::string(SESSION_COOKIE) + "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
    return response;
}

}  // namespace dustel::web
