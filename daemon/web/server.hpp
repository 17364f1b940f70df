#pragma once
// The daemon's web page and its JSON API over the front ends' one backend: the routes, the login,
// and the checks that make a page which moves a device in someone's home safe to open to the
// home network.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "daemon/http/server.hpp"
#include "daemon/schedules/scheduler.hpp"
#include "daemon/web/host_check.hpp"
#include "daemon/web/login_guard.hpp"
#include "daemon/web/login_line.hpp"
#include "daemon/web/page_view.hpp"
#include "daemon/web/sessions.hpp"
#include "daemon/web/settings.hpp"

namespace dustel::web {

struct WebLimits {
    std::size_t max_sessions = 16;
    std::chrono::seconds session_lifetime = std::chrono::hours(24 * 30);
    /// How often sessions that have run out are looked for (their event streams end then).
    std::chrono::milliseconds session_sweep{60000};
    /// Failed logins held back per client, and every login in line when many fail.
    LoginLimits login{};
    HttpLimits http{};
};

/// The name of the session cookie.
inline constexpr std::string_view SESSION_COOKIE = "dusteld_session";

class WebServer final : public HttpHandler {
  public:
    /// `vacuum` must outlive the server and every command it has started. The battery history
    /// is kept from here on, `history` its start. `schedules` is the daemon's scheduler, which
    /// must outlive the server, or nullptr for a daemon that keeps none.
    WebServer(asio::any_io_executor executor, daemon::VacuumBackend& vacuum, WebSettings settings,
              WebLimits limits = {}, BatteryHistory history = BatteryHistory(),
              schedules::Scheduler* schedules = nullptr);
    ~WebServer() override;

    /// Listens, and follows the vacuum's events and the schedules' changes and runs. Throws
    /// std::system_error.
    void start();
    std::uint16_t port() const { return http_.port(); }
    /// Ends the event streams cleanly and stops.
    asio::awaitable<void> async_stop();
    void stop();

    const HttpServer& http() const { return http_; }
    const PageView& view() const { return view_; }
    std::size_t session_count() const { return sessions_.size(); }

    HttpReply handle(HttpRequest request) override;

  private:
    HttpReply route(HttpRequest& request);
    std::optional<std::uint64_t> session_of(const HttpRequest& request) const;
    HttpReply login(const HttpRequest& request);
    asio::awaitable<HttpResponse> login_in_line(HttpRequest request,
                                                std::optional<std::string> password,
                                                std::weak_ptr<bool> alive);
    /// Checks a login's password (none when the body's was not a string): the answer, and how
    /// long to hold it back.
    std::pair<HttpResponse, std::chrono::milliseconds> check_password(
        const HttpRequest& request, const std::optional<std::string>& password);
    HttpResponse logout(const HttpRequest& request);
    HttpResponse session_state(const HttpRequest& request) const;
    HttpReply events(std::optional<std::uint64_t> session);
    void sweep();
    /// The schedules as their event tells them: the scheduler's view with the last runs.
    std::string schedules_json() const;
    /// Tells the event streams the schedules anew, once for all that changed in one turn of the
    /// loop (a run is stored, then its schedule planned anew).
    void schedules_changed();

    asio::any_io_executor executor_;
    daemon::VacuumBackend& vacuum_;
    PageView view_;
    WebSettings settings_;
    WebLimits limits_;
    HostRules hosts_{};
    WebSessions sessions_;
    LoginGuard guard_;
    LoginLine line_;
    // The clients with a login in line: one each.
    std::set<std::string, std::less<>> lined_up_{};
    bool line_announced_ = false;
    HttpServer http_;
    tuya::Subscription subscription_{};
    schedules::Scheduler* schedules_;
    tuya::Subscription schedule_changes_{};
    tuya::Subscription schedule_runs_{};
    /// A change of the schedules is to be told on the next turn of the loop.
    bool schedules_pending_ = false;
    asio::steady_timer sweep_timer_;
    // Held while the server lives, so that a timer's handler that was already queued when the
    // server went away sees it gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace dustel::web
