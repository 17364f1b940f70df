#pragma once
// dusteld as a program: the run that holds the vacuum's link, serves the control socket, the MQTT
// bridge and the web page until SIGINT or SIGTERM, and main()'s start.
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "daemon/schedules/clock.hpp"
#include "daemon/schedules/scheduler.hpp"
#include "daemon/settings.hpp"
#include "daemon/web/server.hpp"
#include "service/service_options.hpp"
#include "tuya/client/link_keeper.hpp"
#include "tuya/codec/version.hpp"

namespace dustel::daemon {

struct DaemonTiming {
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds ping_interval{10'000};
    /// The vacuum service's: how long a command waits for the vacuum's acknowledgement.
    service::ServiceOptions service{};
    /// How long the first look for an `auto` address listens.
    std::chrono::milliseconds discovery_window{5'000};
    tuya::LinkKeeperOptions keeper{};
    web::WebLimits web{};
    schedules::SchedulerOptions schedules{};
    /// The clocks the schedules run on; nothing: the system's. Outlives the run.
    schedules::Clock* clock = nullptr;
};

/// Runs until SIGINT or SIGTERM; the exit status.
asio::awaitable<int> async_run_daemon(DaemonSettings settings, DaemonTiming timing);

/// main(): parses, blanks the key in the argument list, runs.
int run_program(int argc, char** argv);

}  // namespace dustel::daemon
