#pragma once
// dusteld as a program: its settings from the command line and the credentials file, and the
// run that holds the vacuum's link, serves the control socket, the MQTT bridge and the web page
// until SIGINT or SIGTERM.
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "daemon/invocation.hpp"
#include "daemon/mqtt/settings.hpp"
#include "daemon/web/server.hpp"
#include "daemon/web/settings.hpp"
#include "program/target.hpp"
#include "service/service_options.hpp"
#include "tuya/client/link_keeper.hpp"
#include "tuya/codec/version.hpp"

namespace dustel::daemon {

using program::AUTO_ADDRESS;

/// The vacuum as dustelctl takes it, and the file's settings of the daemon's own.
struct DaemonSettings : program::Target {
    /// Nothing: no bridge.
    std::optional<mqtt::Settings> mqtt{};
    /// Nothing: no web page.
    std::optional<web::WebSettings> web{};
};

struct DaemonTiming {
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds ping_interval{10'000};
    /// The vacuum service's: how long a command waits for the vacuum's acknowledgement.
    service::ServiceOptions service{};
    /// How long the first look for an `auto` address listens.
    std::chrono::milliseconds discovery_window{5'000};
    tuya::LinkKeeperOptions keeper{};
    web::WebLimits web{};
};

/// The settings of this invocation: credentials as dustelctl takes them (the command line's when
/// any is given, else the file's with its version, port and control socket) and the file's mqtt
/// and web settings. Every problem is a usage error naming the key; none shows a secret.
std::variant<DaemonSettings, program::Exit> resolve_settings(const Invocation& invocation);

/// Runs until SIGINT or SIGTERM; the exit status.
asio::awaitable<int> async_run_daemon(DaemonSettings settings, DaemonTiming timing);

/// main(): parses, blanks the key in the argument list, runs.
int run_program(int argc, char** argv);

}  // namespace dustel::daemon
