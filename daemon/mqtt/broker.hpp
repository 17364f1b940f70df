#pragma once
// Where the MQTT broker is and who we are to it: what the settings give and the client needs to
// connect.
#include <cstdint>
#include <optional>
#include <string>

#include "daemon/mqtt/secret.hpp"

namespace dustel::mqtt {

struct Broker {
    static constexpr std::uint16_t PORT = 1883;
    static constexpr std::uint16_t TLS_PORT = 8883;
    /// Where a system keeps the certificates it trusts, for TLS without a CA file of its own.
    static constexpr const char* SYSTEM_CA_PATH = "/etc/ssl/certs";

    /// A name or a numeric address (IPv6 without brackets).
    std::string host;
    std::uint16_t port = PORT;
    bool tls = false;
    /// With TLS: the CA certificate the broker's must chain to; empty for the system's
    /// (ca_path).
    std::string ca_file{};
    std::string ca_path{};
    std::optional<std::string> username{};
    std::optional<Secret> password{};
    std::string client_id{};

    bool operator==(const Broker&) const = default;
};

/// "mqtt://host:port" or "mqtts://[v6]:port", for log lines: no user name, no password.
inline std::string display(const Broker& broker) {
    const bool v6 = broker.host.find(':') != std::string::npos;
    return std::string(broker.tls ? "mqtts://" : "mqtt://") + (v6 ? "[" : "") + broker.host +
           (v6 ? "]" : "") + ":" + std::to_string(broker.port);
}

}  // namespace dustel::mqtt
