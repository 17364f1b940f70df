#pragma once
// The MQTT bridge's settings, from these keys of the credentials file:
//   mqtt            mqtt://HOST[:PORT] or mqtts://HOST[:PORT] (TLS); ports 1883 and 8883 if none
//   mqtt_cafile     with mqtts: the CA certificate (absolute path); the system's CAs if none
//   mqtt_username   mqtt_password (a secret)
//   mqtt_topic      the daemon's topics live under it; dustel/<device_id> if none
//   mqtt_discovery  Home Assistant's discovery prefix, or off; homeassistant if none
//   mqtt_client_id  dustel-<device_id> if none
// No I/O: whoever reads the file passes its values in.
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "daemon/mqtt/broker.hpp"

namespace dustel::mqtt {

struct Settings {
    Broker broker;
    /// The daemon's topics are "<topic>/state", "<topic>/command", ...
    std::string topic;
    /// Home Assistant's discovery prefix; nothing when discovery is off.
    std::optional<std::string> discovery_prefix;

    bool operator==(const Settings&) const = default;
};

/// A key with a bad value. what() is "<key>: <what is wrong>" and never holds a value of the
/// file, since some are secrets.
class SettingsError : public std::invalid_argument {
  public:
    SettingsError(std::string key, const std::string& problem)
        : std::invalid_argument(key + ": " + problem), key_(std::move(key)) {}
    const std::string& key() const { return key_; }

  private:
    std::string key_;
};

/// The value the credentials file gives a key (stripped as the file's reader strips it), or
/// nothing when the file does not have it.
using Lookup = std::function<std::optional<std::string>(std::string_view key)>;

inline constexpr std::size_t MAX_TOPIC_BYTES = 1024;
inline constexpr std::size_t MAX_CLIENT_ID_BYTES = 128;

/// The bridge's settings, or nothing when the file has no `mqtt` key (no bridge; the other
/// mqtt_ keys are then not looked at). A bad value throws SettingsError naming its key.
std::optional<Settings> parse_settings(const Lookup& value_of, std::string_view device_id);

}  // namespace dustel::mqtt
