#include "daemon/bridge/discovery.hpp"

#include <cctype>

#include "daemon/bridge/commands.hpp"
#include "tuya/codec/json.hpp"

namespace dustel::mqtt {
namespace {

using tuya::Json;

Json availability(const BridgeTopics& topics) {
    // Available only while both the daemon and the vacuum's link are.
    return Json::array({Json{{"topic", topics.availability}}, Json{{"topic", topics.link}}});
}

Json device_of(const DeviceInfo& device, const std::string& base) {
    return Json{{"identifiers", Json::array({base})},
                {"name", "Dustel " + device.device_id},
                {"manufacturer", "Dustel"},
                {"model", "Robot vacuum"},
                {"sw_version", device.version}};
}

Json origin_of(const DeviceInfo& device) {
    return Json{{"name", "dusteld"}, {"sw_version", device.version}};
}

// What every entity carries: who it is, where it lives, when it is there.
Json entity(const std::string& unique_id, const std::string& component, const Json& name,
            const BridgeTopics& topics, const DeviceInfo& device, const std::string& base) {
    Json config = Json::object();
    config["name"] = name;
    config["unique_id"] = unique_id;
    config["default_entity_id"] = component + "." + unique_id;
    config["availability"] = availability(topics);
    config["availability_mode"] = "all";
    config["device"] = device_of(device, base);
    config["origin"] = origin_of(device);
    return config;
}

DiscoveryConfig at(const std::string& prefix, const std::string& component,
                   const std::string& unique_id, const Json& config) {
    return {prefix + "/" + component + "/" + unique_id + "/config", config.dump()};
}

}  // namespace

std::string unique_id_base(const std::string& device_id) {
    std::string id = "dustel_";
    for (const unsigned char c : device_id)
        id += std::isalnum(c) || c == '_' || c == '-' ? static_cast<char>(c) : '_';
    return id;
}

std::vector<DiscoveryConfig> discovery_configs(const std::string& prefix,
                                               const BridgeTopics& topics, const DeviceInfo& device,
                                               bool schedules) {
    const std::string base = unique_id_base(device.device_id);
    std::vector<DiscoveryConfig> configs;
    // An entity of the device that shows one field of the state; `add` sends it.
    const auto state_entity = [&](const std::string& unique_id, const std::string& component,
                                  const Json& name, const std::string& field) {
        Json config = entity(unique_id, component, name, topics, device, base);
        config["state_topic"] = topics.state;
        if (!field.empty()) config["value_template"] = "{{ value_json." + field + " }}";
        return config;
    };
    const auto add = [&](const std::string& component, const Json& config) {
        configs.push_back(at(prefix, component, config["unique_id"].get<std::string>(), config));
    };

    // Named after its device (name null).
    Json vacuum = state_entity(base, "vacuum", nullptr, "");
    vacuum["command_topic"] = topics.command;
    vacuum["set_fan_speed_topic"] = topics.fan_speed;
    vacuum["send_command_topic"] = topics.send_command;
    vacuum["fan_speed_list"] = argument_values("speed");
    vacuum["supported_features"] =
        Json::array({"start", "pause", "stop", "return_home", "fan_speed", "send_command", "locate",
                     "clean_spot"});
    // Commands at QoS 0: a broker with its defaults (Nagle's algorithm on) would hold the state
    // that answers a command until Home Assistant had acknowledged the broker's PUBACK of it,
    // about 40 ms of its delayed ACK.
    vacuum["qos"] = 0;
    add("vacuum", vacuum);

    Json battery = state_entity(base + "_battery", "sensor", "Battery", "battery_level");
    battery["device_class"] = "battery";
    battery["unit_of_measurement"] = "%";
    battery["state_class"] = "measurement";
    add("sensor", battery);

    Json error = state_entity(base + "_error", "sensor", "Error", "error");
    error["entity_category"] = "diagnostic";
    add("sensor", error);

    // The work mode goes out as vacuum.send_command would send it: one command topic for all.
    Json mode = state_entity(base + "_work_mode", "select", "Work mode", "work_mode");
    mode["command_topic"] = topics.send_command;
    mode["command_template"] = R"({"command":"mode","mode":"{{ value }}"})";
    mode["options"] = argument_values("mode");
    mode["qos"] = 0;
    add("select", mode);
    if (!schedules) return configs;

    // The schedules are the daemon's: they can be paused, and their next clean known, while the
    // vacuum's link is down.
    const Json daemon_only = Json::array({Json{{"topic", topics.availability}}});
    Json running = entity(base + "_schedules", "switch", "Schedules", topics, device, base);
    running["availability"] = daemon_only;
    running["state_topic"] = topics.schedules;
    running["value_template"] = "{{ 'OFF' if value_json.paused else 'ON' }}";
    running["command_topic"] = topics.schedules_set;
    running["payload_on"] = "ON";
    running["payload_off"] = "OFF";
    running["state_on"] = "ON";
    running["state_off"] = "OFF";
    running["entity_category"] = "config";
    running["qos"] = 0;
    add("switch", running);

    Json next = entity(base + "_next_cleaning", "sensor", "Next cleaning", topics, device, base);
    next["availability"] = daemon_only;
    next["state_topic"] = topics.next_cleaning;
    next["device_class"] = "timestamp";
    add("sensor", next);
    return configs;
}

}  // namespace dustel::mqtt
