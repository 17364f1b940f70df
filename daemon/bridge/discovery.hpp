#pragma once
// Home Assistant's MQTT discovery for the vacuum: the configs of its entities (the vacuum, a
// battery sensor, an error sensor, a work-mode select; with the daemon's schedules, a switch
// that pauses them and a timestamp sensor of the next clean), each published retained on
// <prefix>/<component>/<unique_id>/config.
#include <string>
#include <vector>

#include "daemon/bridge/topics.hpp"

namespace dustel::mqtt {

/// What the configs say of the device.
struct DeviceInfo {
    std::string device_id;
    /// The software's version (the device's sw_version and the origin's).
    std::string version;
};

struct DiscoveryConfig {
    std::string topic;
    std::string payload;
};

/// "dustel_<device_id>", with every character outside [A-Za-z0-9_-] as '_': it is also a level
/// of the config topics and part of entity ids.
std::string unique_id_base(const std::string& device_id);

/// `schedules`: whether the daemon has schedules, and their entities are offered.
std::vector<DiscoveryConfig> discovery_configs(const std::string& prefix,
                                               const BridgeTopics& topics, const DeviceInfo& device,
                                               bool schedules = false);

}  // namespace dustel::mqtt
