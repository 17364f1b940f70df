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
          result(base + "/result"),
          schedules(base + "/schedules"),
          schedules_set(base + "/schedules/set"),
          next_cleaning(base + "/next_cleaning") {}

    /// Retained online/offline: the daemon (offline by the broker's will when it dies).
    std::string availability;
    /// Retained online/offline: the vacuum's link.
    std::string link;
    /// Retained JSON, on every report.
    std::string state;
    std::string command;
    std::string fan_speed;
    std::string send_command;
    /// Not retained: one JSON line per command, and per run of a schedule.
    std::string result;
    /// Retained JSON: the schedules, as the daemon's other front ends show them (without the
    /// last runs), on every change. Only a daemon with schedules publishes these three.
    std::string schedules;
    /// ON lets the schedules run, OFF pauses them all.
    std::string schedules_set;
    /// Retained: when the next clean is planned, RFC 3339, or None.
    std::string next_cleaning;
};

inline constexpr const char* ONLINE = "online";
inline constexpr const char* OFFLINE = "offline";

}  // namespace dustel::mqtt
