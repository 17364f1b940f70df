#pragma once
// The bridge's topics, under its one topic (mqtt_topic).
#include <string>

namespace dustel::mqtt {

struct BridgeTopics {
    explicit BridgeTopics(const std::string& base)
        : availability(base + "/availability"),
          link(base + "/link"),
          state(base + "/state"),
          command(base + "/command"),
          fan_speed(base + "/fan_speed/set"),
          send_command(base + "/send_command"),
          result(base + "/result") {}

    /// Retained online/offline: the daemon (offline by the broker's will when it dies).
    std::string availability;
    /// Retained online/offline: the vacuum's link.
    std::string link;
    /// Retained JSON, on every report.
    std::string state;
    std::string command;
    std::string fan_speed;
    std::string send_command;
    /// Not retained: one JSON line per command.
    std::string result;
};

inline constexpr const char* ONLINE = "online";
inline constexpr const char* OFFLINE = "offline";

}  // namespace dustel::mqtt
