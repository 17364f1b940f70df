#include "cli/control_loop.hpp"

#include <algorithm>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <csignal>
#include <cstdint>

#include "cli/console.hpp"
#include "control/control_server.hpp"
#include "program/announced_address.hpp"

namespace dustel::cli {
namespace {

bool truthy(const std::optional<tuya::Json>& value) {
    if (!value || value->is_null()) return false;
    if (value->is_boolean()) return value->get<bool>();
    if (value->is_number_integer()) return value->get<std::int64_t>() != 0;
    if (value->is_number_float()) return value->get<double>() != 0.0;
    if (value->is_string() || value->is_object() || value->is_array()) return !value->empty();
    return true;
}

// Re-arms after every signal, so each further one prints again.
void arm(asio::signal_set& signals, StopEvent& stop) {
    signals.async_wait([&signals, &stop](std::error_code ec, int) {
        if (ec) return;  // the set is gone with the run
        signal_handler(stop);
        arm(signals, stop);
    });
}

asio::awaitable<void> sleep(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

void signal_handler(StopEvent& stop) {
    print_line("\nExiting...");
    stop.set();
}

asio::awaitable<bool> stepper(std::int64_t time, StopEvent& stop, RunTiming timing) {
    if (time <= 0 || stop.is_set()) co_return false;
    // The wait is cut short by a stop, so it need not wake up every second to look: a day at
    // a time keeps an idle hour to a handful of wake-ups.
    constexpr std::int64_t DAY = 24 * 60 * 60;
    std::int64_t left = time > INT64_MAX / 60 ? INT64_MAX : time * 60;
    while (left > 0) {
        const std::int64_t seconds = std::min(left, DAY);
        if (!co_await stop.wait_for(seconds * timing.second)) break;
        left -= seconds;
    }
    co_return true;
}

asio::awaitable<bool> async_auto_clean(std::shared_ptr<Dustel> vacuum, std::int64_t time,
                                       StopEvent& stop, RunTiming timing) {
    co_await vacuum->async_start_cleaning(callback);
    const bool waited = co_await stepper(time, stop, timing);
    co_await vacuum->async_pause();
    co_return waited;
}

asio::awaitable<void> async_go_home(std::shared_ptr<Dustel> vacuum) {
    co_await vacuum->async_go_home(callback);
}

asio::awaitable<void> async_pause(std::shared_ptr<Dustel> vacuum) {
    co_await vacuum->async_pause(callback);
}

namespace {

// The address and version the vacuum announces. The settings are checked first (a key of the
// wrong length fails at once, not after the wait).
asio::awaitable<void> resolve_auto_address(RunSettings& settings, RunTiming timing) {
    const auto executor = co_await asio::this_coro::executor;
    Dustel::create(executor, settings.device_id, settings.ip, settings.local_code,
                   tuya::TuyaDevice::DEFAULT_PORT, std::nullopt, settings.version);
    if (!co_await program::async_adopt_announcement(settings.device_id, timing.discovery_window,
                                                    settings.ip, settings.version))
        throw std::runtime_error("Vacuum " + settings.device_id +
                                 " not found on the local network");
}

}  // namespace

asio::awaitable<void> async_main(RunSettings settings, StopEvent& stop, RunTiming timing) {
    const auto executor = co_await asio::this_coro::executor;
    asio::signal_set signals(executor, SIGINT, SIGTERM);
    arm(signals, stop);

    if (settings.ip == AUTO_ADDRESS) co_await resolve_auto_address(settings, timing);
    auto vacuum = Dustel::create(
        executor, settings.device_id, settings.ip, settings.local_code,
        tuya::DeviceOptions{.version = settings.version, .ping_interval = timing.ping_interval});
    co_await vacuum->async_connect(callback);
    // From now on dustel holds the vacuum's one connection, and serves the others. The socket
    // goes with the run, however it ends.
    service::VacuumService service(vacuum);
    control::ControlServer control(service, {}, settings.debug);
    if (settings.serve_control) control.open(settings.control_socket);
    co_await sleep(2 * timing.second);

    // A pass in which nothing waits (home mode, a cleaning time of zero or less) is followed by
    // a short stop-aware wait, so that the vacuum is not flooded with commands and a signal is
    // still served within a second.
    if (settings.debug) {
        while (!stop.is_set()) {
            bool waited = false;
            if (!settings.go_home) {
                print_line("Auto cleaning");
                waited = co_await stepper(settings.time, stop, timing);
            }
            if (settings.go_home) print_line("Go home");
            if (settings.pause) print_line("Pause");
            if (!waited) co_await stop.wait_for(timing.second);
        }
        co_return;
    }

    while (!stop.is_set()) {
        bool waited = false;
        if (!settings.go_home) {
            waited = co_await async_auto_clean(vacuum, settings.time, stop, timing);
            co_await async_go_home(vacuum);
        }
        if (settings.go_home) co_await async_go_home(vacuum);
        if (settings.pause) co_await async_pause(vacuum);
        if (!waited) co_await stop.wait_for(timing.second);
    }
    // The last commands are dustel's: a client's set could otherwise follow them.
    control.stop();
    if (stop.is_set() && !truthy(Dustel::go_home.get(*vacuum)) && !settings.pause)
        co_await async_go_home(vacuum);
    if (vacuum->connected()) co_await vacuum->async_disconnect();
    // What was sent after the stop reaches the vacuum before the process exits.
    co_await vacuum->async_wait_closed();
}

}  // namespace dustel::cli
