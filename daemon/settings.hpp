#pragma once
// dusteld's settings: the vacuum as dustelctl takes it, from the command line or the credentials
// file, and the file's own keys of the daemon (mqtt, http, timezone, state_directory).
#include <filesystem>
#include <optional>
#include <string_view>
#include <variant>

#include "daemon/invocation.hpp"
#include "daemon/mqtt/settings.hpp"
#include "daemon/schedules/time_zone.hpp"
#include "daemon/web/settings.hpp"
#include "program/exit.hpp"
#include "program/target.hpp"

namespace dustel::daemon {

/// The vacuum as dustelctl takes it, and the file's settings of the daemon's own.
struct DaemonSettings : program::Target {
    /// Nothing: no bridge.
    std::optional<mqtt::Settings> mqtt{};
    /// Nothing: no web page.
    std::optional<web::WebSettings> web{};
    /// The zone of the schedules' times; nothing: the system's.
    std::optional<schedules::TimeZone> time_zone{};
    /// Where schedules.json is kept.
    std::filesystem::path state_directory{DEFAULT_STATE_DIRECTORY};

    static constexpr std::string_view DEFAULT_STATE_DIRECTORY = "/var/lib/dusteld";
};

/// The state directory when the file names none: the one systemd made for the unit
/// (StateDirectory=, which tells it in `systemd_value`, the first of a colon-separated list),
/// else the default. Each instance of the template unit so gets its own.
std::filesystem::path default_state_directory(const char* systemd_value);

/// The settings of this invocation: credentials as dustelctl takes them (the command line's when
/// any is given, else the file's with its version, port and control socket) and the file's mqtt
/// and web settings; the time zone and state directory the file names, else the system's zone and
/// default_state_directory(getenv("STATE_DIRECTORY")). Every problem is a usage error naming the
/// key; none shows a secret.
std::variant<DaemonSettings, program::Exit> resolve_settings(const Invocation& invocation);

}  // namespace dustel::daemon
