#include "daemon/program.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <csignal>
#include <exception>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <vector>

#include "control/control_server.hpp"
#include "control/control_socket_file.hpp"
#include "daemon/backend/outcome_name.hpp"
#include "daemon/backend/service_backend.hpp"
#include "daemon/bridge/bridge.hpp"
#include "daemon/control_schedules.hpp"
#include "daemon/log.hpp"
#include "daemon/scheduled_vacuum.hpp"
#include "dustel/dustel.hpp"
#include "dustel/version.hpp"
#include "formats/failure_text.hpp"
#include "formats/socket_path.hpp"
#include "program/announced_address.hpp"
#include "program/signals.hpp"
#include "service/vacuum_service.hpp"
#include "tuya/client/use_tuple.hpp"
#include "tuya/codec/duration_text.hpp"
#include "tuya/codec/log.hpp"

namespace dustel::daemon {
namespace {

// The control socket of whatever already serves this vacuum, when one answers: the vacuum takes
// one client, and a second holder would knock the first off in turns.
std::optional<std::string> already_served(const DaemonSettings& settings) {
    std::string path;
    try {
        path = formats::control_socket_path(settings.control_socket, settings.device_id);
    } catch (const std::invalid_argument&) {
        return std::nullopt;  // no socket can be named: none is served there
    }
    std::string why;
    const auto answers = control::control_socket_answers(path, why);
    if (answers && *answers) return path;
    return std::nullopt;
}

std::string web_address(const web::WebSettings& settings) {
    const std::string host = settings.address.is_v6() ? "[" + settings.address.to_string() + "]"
                                                      : settings.address.to_string();
    return host + ":" + std::to_string(settings.port);
}

// The page, listening; nothing when it cannot listen, which is said on standard error: a page
// asked for and not served is a failed start, not a daemon without it.
std::unique_ptr<web::WebServer> start_page(const asio::any_io_executor& executor,
                                           VacuumBackend& vacuum, const web::WebSettings& settings,
                                           const web::WebLimits& limits,
                                           schedules::Scheduler* schedules) {
    auto page = std::make_unique<web::WebServer>(executor, vacuum, settings, limits,
                                                 web::BatteryHistory(), schedules);
    try {
        page->start();
    } catch (const std::exception& e) {
        std::cerr << "dusteld: cannot serve the web page on " << web_address(settings) << ": "
                  << e.what() << std::endl;
        return nullptr;
    }
    return page;
}

}  // namespace

asio::awaitable<int> async_run_daemon(DaemonSettings settings, DaemonTiming timing) {
    const auto executor = co_await asio::this_coro::executor;
    asio::signal_set stop_signals(executor, SIGINT, SIGTERM);

    if (const auto path = already_served(settings)) {
        std::cerr << "dusteld: " << settings.device_id
                  << " is already served by a running dustel or dusteld (its control socket "
                  << *path << " answers); not starting a second one" << std::endl;
        co_return program::EXIT_FAILED;
    }
    daemon_log.info("dusteld {} serving {} at {}", VERSION, settings.device_id, settings.ip);

    const bool follow_announcements = settings.ip == program::AUTO_ADDRESS;
    if (follow_announcements) {
        bool found = false;
        try {
            found = co_await program::async_adopt_announcement(
                settings.device_id, timing.discovery_window, settings.ip, settings.version);
        } catch (const std::exception& e) {
            daemon_log.warning("Cannot listen for announcements: {}", e.what());
        }
        if (!found) {
            daemon_log.warning(
                "{} did not announce itself within {}; listening again after the "
                "attempts to connect that fail",
                settings.device_id, tuya::duration_text(timing.discovery_window));
        }
    }

    auto vacuum = Dustel::create(executor, settings.device_id, settings.ip, settings.local_code,
                                 tuya::DeviceOptions{.port = settings.port,
                                                     .version = settings.version,
                                                     .connect_timeout = timing.connect_timeout,
                                                     .ping_interval = timing.ping_interval,
                                                     // One line for each report, every 30 s
                                                     // when idle, would fill the journal.
                                                     .report_log_level = tuya::log::Level::debug});
    // The one service of this vacuum: the control socket and the front ends all go through it.
    service::VacuumService service(vacuum, timing.service);

    control::ControlServer control(service);
    // Each command is an event of the journal; one that did not take effect is a warning.
    control.on_set([](const tuya::Json& dps, const service::Outcome& outcome) {
        constexpr std::size_t SHOWN = 64;
        std::string set = dps.dump(-1, ' ', false, tuya::Json::error_handler_t::replace);
        if (set.size() > SHOWN) set = set.substr(0, SHOWN) + "...";
        const std::string message = service::outcome_text(outcome);
        control_log.log(outcome.acknowledged() ? tuya::log::Level::info : tuya::log::Level::warning,
                        "Set {} through the control socket: {}{}", set, outcome_name(outcome),
                        message.empty() ? "" : ": " + message);
    });
    ServiceBackend backend(service);
    // The schedules are one more client of the service, beside the front ends that show them;
    // served on the control socket from its first client on.
    // Outlives every task of the scheduler, also one that the loop's end destroys unrun.
    static schedules::SystemClock system_clock;
    ScheduledVacuum scheduled(backend);
    const auto zone = settings.time_zone ? *settings.time_zone : schedules::TimeZone::system();
    const auto scheduler = std::make_shared<schedules::Scheduler>(
        executor, scheduled, timing.clock ? *timing.clock : system_clock, zone,
        schedules::ScheduleStore(settings.state_directory, zone), timing.schedules);
    scheduler->start();
    serve_schedules(control, scheduler.get());
    control.open(settings.control_socket);

    tuya::LinkKeeperOptions keeper_options = timing.keeper;
    keeper_options.lost_log_level = tuya::log::Level::debug;  // said below, as the daemon's
    if (follow_announcements && keeper_options.attempts_before_discovery == 0)
        keeper_options.attempts_before_discovery = 2;
    keeper_options.data_points = Dustel::data_point_numbers();
    tuya::LinkKeeper keeper(vacuum, keeper_options);
    auto told = keeper.on_event([&vacuum](const tuya::KeeperEvent& event) {
        // The keeper tells every attempt at DEBUG level; a person reading the journal needs the
        // link coming up (the vacuum has answered as itself) and going down, and the first
        // connect of a series failing (attempt 1 follows a loss, which is said already).
        if (event.kind == tuya::KeeperEvent::Kind::connected)
            daemon_log.info("Connected to {}", vacuum->display());
        else if (event.kind == tuya::KeeperEvent::Kind::lost)
            daemon_log.info("Lost the link to {}: {}", vacuum->display(), event.reason);
        else if (event.kind == tuya::KeeperEvent::Kind::retrying && event.attempt == 2)
            daemon_log.warning("Cannot reach {}: {}; trying again in {}, then less and less often",
                               vacuum->display(), event.reason, tuya::duration_text(event.delay));
    });
    keeper.start();

    std::shared_ptr<mqtt::Bridge> bridge;
    if (settings.mqtt) {
        bridge = mqtt::Bridge::create(
            executor, backend,
            mqtt::bridge_options(*settings.mqtt, {settings.device_id, std::string(VERSION)}),
            scheduler.get());
        bridge->start();
    }
    // The page's battery chart covers the daemon's whole run: its history is kept from here on.
    std::unique_ptr<web::WebServer> page;
    bool serving = true;
    if (settings.web) {
        page = start_page(executor, backend, *settings.web, timing.web, scheduler.get());
        serving = page != nullptr;
    }

    if (serving) {
        const auto signalled = co_await stop_signals.async_wait(tuya::use_tuple);
        if (!std::get<0>(signalled))
            daemon_log.info("Stopping on signal {}", std::get<1>(signalled));
    }
    // No run starts from here on; offline first, while the broker is still reachable; the page's
    // streams end cleanly; then the vacuum's link.
    scheduler->stop();
    if (bridge) co_await bridge->stop();
    if (page) co_await page->async_stop();
    told.reset();
    keeper.stop();
    control.stop();
    co_await service.async_close();
    // The scheduler's tasks hold it and it holds this run's clock and vacuum: stopped, they end
    // at their next turn of the loop, which they get before the run ends (bounded).
    for (int turn = 0; turn < 100 && scheduler.use_count() > 1; ++turn)
        co_await asio::post(executor, asio::use_awaitable);
    co_return serving ? program::EXIT_DONE : program::EXIT_FAILED;
}

int run_program(int argc, char** argv) {
    program::ignore_broken_pipes();
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    // The key is copied into the parse below; what `ps` shows is blanked now.
    program::blank_secrets(argv, local_code_places(args));

    auto parsed = parse_invocation(args);
    if (const auto* exit = std::get_if<program::Exit>(&parsed)) return program::finish(*exit);
    const Invocation& invocation = std::get<Invocation>(parsed);
    tuya::log::configure(invocation.verbose ? tuya::log::Level::debug : tuya::log::Level::info);

    auto resolved = resolve_settings(invocation);
    if (const auto* exit = std::get_if<program::Exit>(&resolved)) return program::finish(*exit);

    int status = program::EXIT_FAILED;
    std::exception_ptr failure;
    asio::io_context io;
    asio::co_spawn(io, async_run_daemon(std::get<DaemonSettings>(std::move(resolved)), {}),
                   [&](std::exception_ptr e, int result) {
                       failure = e;
                       if (!e) status = result;
                       io.stop();
                   });
    io.run();
    program::block_stop_signals();
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            std::cerr << "dusteld: " << formats::failure_text(e) << std::endl;
        } catch (...) {
            std::cerr << "dusteld: the run failed" << std::endl;
        }
        return program::EXIT_FAILED;
    }
    return status;
}

}  // namespace dustel::daemon
