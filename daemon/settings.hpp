#pragma once
// dusteld's settings: the vacuum as dustelctl takes it, from the command line or the credentials
// file, and the file's own keys of the daemon (mqtt, http).
#include <optional>
#include <variant>

#include "daemon/invocation.hpp"
#include "daemon/mqtt/settings.hpp"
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
};

/// The settings of this invocation: credentials as dustelctl takes them (the command line's when
/// any is given, else the file's with its version, port and control socket) and the file's mqtt
/// and web settings. Every problem is a usage error naming the key; none shows a secret.
std::variant<DaemonSettings, program::Exit> resolve_settings(const Invocation& invocation);

}  // namespace dustel::daemon
