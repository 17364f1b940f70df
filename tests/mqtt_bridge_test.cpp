// The MQTT bridge against a real broker of its own (Debian's mosquitto), with a stand-in for the
// vacuum service behind it and a second MQTT client in the place of Home Assistant.
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "daemon/backend/vacuum_activity.hpp"
#include "daemon/bridge/bridge.hpp"
#include "daemon/bridge/schedules_payload.hpp"
#include "dustel/dustel.hpp"
#include "support/log_capture.hpp"
#include "support/loop_helpers.hpp"
#include "support/loopback.hpp"
#include "support/memory_use.hpp"
#include "support/mosquitto_broker.hpp"
#include "support/schedule_stand_in.hpp"
#include "support/scripted_vacuum.hpp"
#include "support/sim_start_state.hpp"

namespace dustel::mqtt {
namespace {

using namespace std::chrono_literals;
using test::MosquittoBroker;
using test::ScriptedVacuum;
using tuya::Json;
using Kind = service::Outcome::Kind;
using test::scripted_outcome;

// The id goes into the topics, the bridge's client id and the unique ids of the discovery configs
// (dustel_ and the id), so the tests build their expected names from it.
const std::string DEVICE_ID = "bf0123456789abcdef01";
// Built from DEVICE_ID, so it has to stay below it: strings like these are initialized in the
// order in which the file defines them.
const std::string TOPIC = "dustel/" + DEVICE_ID;

// Each test passes a number of its own, 1 to 17 so far, so no two brokers of this file ask for the
// same address. A new test needs a number not yet taken.
std::string bridge_host(std::uint8_t n) {
    return test::loopback(test::Block::mqtt_bridge, n);
}

// Shared by the bridge and the observers. The id must differ between clients connected at the same
// time: a broker drops the older connection when a second client comes with the same id, and the
// two would then keep throwing each other out.
ClientOptions client_for(const MosquittoBroker& broker, std::string id) {
    ClientOptions options;
    options.broker.host = broker.address();
    options.broker.port = broker.port();
    options.broker.client_id = std::move(id);
    options.connect_timeout = 2000ms;
    // Delays of milliseconds let a client return soon after a broker restart or a refused login,
    // well inside the 10 s that run_until allows. The values go by the order of the struct's
    // members.
    options.reconnect = {20ms, 160ms, 60'000ms, 0.0};
    options.housekeeping = 50ms;
    return options;
}

BridgeOptions bridge_for(const MosquittoBroker& broker,
                         std::optional<std::string> discovery = "homeassistant") {
    BridgeOptions options;
    // Several tests look for this client id in the broker's log, to see the bridge subscribe or
    // disconnect.
    options.client = client_for(broker, "dustel-" + DEVICE_ID);
    options.topic = TOPIC;
    // With nullopt the bridge runs without discovery and publishes on its own topics alone.
    options.discovery_prefix = std::move(discovery);
    options.device = {DEVICE_ID, "1.2.3"};
    return options;
}

// The vacuum on its dock, as the simulator starts.
void docked(ScriptedVacuum& vacuum) {
    // Called before the bridge starts, so the state is already there when the bridge first
    // publishes. Tests that want a change of the link noticed go through link() instead of setting
    // the snapshot.
    vacuum.report(test::sim_start_dps());
    vacuum.snapshot.connected = true;
}

// Home Assistant's side: a client of its own on the same broker, which keeps what arrives on
// each topic.
class Observer {
  public:
    Observer(asio::io_context& io, const MosquittoBroker& broker, std::vector<std::string> filters,
             std::optional<test::BrokerUser> user = std::nullopt)
        : client_(Client::create(io.get_executor(), options(broker, user))) {
        // Both handlers and all filters are in place before start(), so neither the first connect
        // nor a retained message sent right after subscribing can be missed. The handlers capture
        // this, which is why the destructor empties them and copying is deleted.
        client_->on_connected([this] { ++connects; });
        client_->on_message([this](const Message& m) { messages.push_back(m); });
        for (const auto& filter : filters) client_->subscribe(filter, 1);
        client_->start();
    }
    // The client outlives this object in the loop's pending work until the loop goes.
    ~Observer() {
        // Without this, a message or reconnect handled by the loop after the observer is gone
        // would write into a destroyed object.
        client_->on_connected({});
        client_->on_message({});
    }
    // A copy would share the client, whose handlers go on filling the first object's members and
    // not the copy's.
    Observer(const Observer&) = delete;
    Observer& operator=(const Observer&) = delete;

    /// The latest message on `topic`, if any.
    const Message* latest(const std::string& topic) const {
        // Searches from the newest message back. The pointer leads into the messages vector, so it
        // holds only until the next message arrives or the vector is cleared: ask again after
        // running the loop rather than keeping it.
        for (auto it = messages.rbegin(); it != messages.rend(); ++it)
            if (it->topic == topic) return &*it;
        return nullptr;
    }
    std::size_t count(const std::string& topic) const {
        // Counts everything since the observer began or messages was last cleared. Tests therefore
        // often note the count first and wait for it to grow, instead of waiting for a fixed
        // number.
        return std::count_if(messages.begin(), messages.end(),
                             [&](const Message& m) { return m.topic == topic; });
    }
    void publish(const std::string& topic, const std::string& payload, bool retain = false) {
        // QoS 1 has the broker acknowledge the message. Retain is off unless asked for, because a
        // retained command is one the bridge refuses.
        client_->publish(topic, payload, 1, retain);
    }
    /// Disconnects (bounded).
    void stop(asio::io_context& io) { test::run_task(io, stopping(client_), 5s); }

    // Goes up with each connection, so it is 1 after the start and 2 once the client has come back
    // from a broker restart. A value of 1 does not mean that the client is connected now.
    int connects = 0;
    // In order of arrival over all topics; some tests check that order.
    std::vector<Message> messages;

  private:
    static ClientOptions options(const MosquittoBroker& broker,
                                 const std::optional<test::BrokerUser>& user) {
        // The counter gives each observer of the process its own client id: home-assistant-1,
        // home-assistant-2 and so on. Two observers on one broker, such as ha and later, would
        // otherwise push each other off.
        ClientOptions options = client_for(broker, "home-assistant-" + std::to_string(++made_));
        if (user) {
            options.broker.username = user->name;
            options.broker.password = Secret(user->password);
        }
        return options;
    }
    // Takes the shared pointer by value, so the coroutine itself keeps the client alive. If the
    // wait for it is given up after 5 s and the observer destroyed, the rest of the coroutine
    // still has a client to work with.
    static asio::awaitable<void> stopping(std::shared_ptr<Client> client) {
        co_await client->stop();
    }

    static inline int made_ = 0;
    std::shared_ptr<Client> client_;
};

// Holds what the tests of the bridge share: one event loop, the scripted vacuum, the captured log
// and the bridges started. A test declares its broker as a local, starts a bridge, adds observers
// on the same loop and then alternates between causing something and running the loop until its
// effect shows. Nothing moves on the clients' side unless the loop is being run.
class MqttBridgeTest : public ::testing::Test {
  protected:
    // Returns false when the limit passes first. Callers mostly wrap it in ASSERT_TRUE, since the
    // lines after it often use a message that would not be there.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
        return test::run_until(io, done, limit);
    }

    // Keeps a share of the bridge so that TearDown can stop it, even when a failed ASSERT leaves
    // the test early. A null scheduler stands for a daemon without schedules.
    std::shared_ptr<Bridge> start(BridgeOptions options,
                                  schedules::Scheduler* scheduler = nullptr) {
        auto bridge = Bridge::create(io.get_executor(), vacuum, std::move(options), scheduler);
        bridge->start();
        bridges_.push_back(bridge);
        return bridge;
    }

    // Bounded twice: the bridge gets 1 s to finish, and the loop runs for at most 5 s waiting for
    // it.
    void stop(Bridge& bridge) { test::run_task(io, bridge.stop(1s), 5s); }

    // The JSON of the latest message on `topic`, once one has arrived that `holds`.
    Json await_json(Observer& observer, const std::string& topic,
                    const std::function<bool(const Json&)>& holds = {}) {
        // Lives outside the lambda so that the last value parsed survives the wait. On a timeout
        // that value is returned all the same, or null if nothing came, and the test goes on with
        // the failure recorded.
        Json value;
        const bool arrived = run_until([&] {
            const Message* m = observer.latest(topic);
            if (!m) return false;
            // Parsing without exceptions gives a discarded value for text that is not JSON, and
            // the condition is then not asked. A message that has already arrived counts too, so
            // the condition must tell the new state from the old one.
            value = Json::parse(m->payload, nullptr, false);
            return !value.is_discarded() && (!holds || holds(value));
        });
        EXPECT_TRUE(arrived) << "nothing (as expected) on " << topic;
        return value;
    }

    void TearDown() override {
        // Runs after the test body, whose local broker is destroyed by then, so a bridge may have
        // nobody left to say goodbye to. A bridge that its test has stopped already is stopped a
        // second time here, which has to do no harm.
        for (auto& bridge : bridges_) stop(*bridge);
    }

    // Declared first and so destroyed last: the vacuum and the bridges below go while the loop
    // they work with still exists.
    asio::io_context io;
    test::LogCapture capture{tuya::log::Level::info};
    ScriptedVacuum vacuum;
    std::vector<std::shared_ptr<Bridge>> bridges_;
};

// Home Assistant's field names and values for each component (../HOME-ASSISTANT.md): every key
// published must be one of them.
const std::map<std::string, std::set<std::string>> KNOWN_KEYS = {
    {"vacuum",
     {"name",
      "unique_id",
      "default_entity_id",
      "device",
      "origin",
      "availability",
      "availability_topic",
      "availability_mode",
      "payload_available",
      "payload_not_available",
      "qos",
      "retain",
      "command_topic",
      "state_topic",
      "set_fan_speed_topic",
      "send_command_topic",
      "fan_speed_list",
      "supported_features",
      "payload_start",
      "payload_pause",
      "payload_stop",
      "payload_return_to_base",
      "payload_clean_spot",
      "payload_locate"}},
    {"sensor",
     {"name", "unique_id", "default_entity_id", "device", "origin", "availability",
      "availability_mode", "state_topic", "value_template", "device_class", "unit_of_measurement",
      "state_class", "entity_category"}},
    {"select",
     {"name", "unique_id", "default_entity_id", "device", "origin", "availability",
      "availability_mode", "state_topic", "value_template", "command_topic", "command_template",
      "options", "qos"}},
    {"switch",
     {"name", "unique_id", "default_entity_id", "device", "origin", "availability",
      "availability_mode", "state_topic", "value_template", "command_topic", "payload_on",
      "payload_off", "state_on", "state_off", "entity_category", "qos"}},
};
// The discovery test checks each published feature against this set and compares the sizes as
// well, so both an unknown name and a dropped feature fail.
const std::set<std::string> VACUUM_FEATURES = {"start",     "pause",        "stop",   "return_home",
                                               "fan_speed", "send_command", "locate", "clean_spot"};

// The key a template reads from the state: "{{ value_json.battery_level }}" -> battery_level.
std::string template_key(const std::string& text) {
    // The prefix has 14 characters and the ending 3. The error template has 22, so 22 - 14 - 3 = 5
    // are kept: error. A template of another shape gives an empty string, which is no key of the
    // state, so the caller's check fails.
    const std::string prefix = "{{ value_json.";
    if (!text.starts_with(prefix) || !text.ends_with(" }}")) return "";
    return text.substr(prefix.size(), text.size() - prefix.size() - 3);
}

TEST(VacuumActivity, OneTableFromStatusPlayPauseAndError) {
    // The rows pin down which data point wins. An error in 106 goes before the rest, so a vacuum
    // that is Charging with a stuck brush is in error, not docked. Running is split by data point
    // 2 into cleaning and paused. A status that is unknown, not text or absent gives no activity
    // at all, rather than a default.
    const struct {
        Json dps;
        std::optional<std::string_view> activity;
    } cases[] = {
        {{{"15", "Charging"}, {"2", false}, {"106", "no_error"}}, "docked"},
        {{{"15", "Running"}, {"2", true}, {"106", "no_error"}}, "cleaning"},
        {{{"15", "Running"}, {"2", false}}, "paused"},
        {{{"15", "Recharge"}, {"2", false}}, "returning"},
        {{{"15", "standby"}, {"2", false}}, "idle"},
        {{{"15", "Sleeping"}}, "idle"},
        {{{"15", "completed"}}, "idle"},
        {{{"15", "Running"}, {"2", true}, {"106", "Wheel_stuck"}}, "error"},
        {{{"15", "Charging"}, {"106", "S_brush_stuck"}}, "error"},
        {{{"15", "Dancing"}}, std::nullopt},
        {{{"15", 3}}, std::nullopt},
        {Json::object(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dps.dump());
        EXPECT_EQ(daemon::vacuum_activity(c.dps), c.activity);
    }
    // Every activity the table gives is one Home Assistant knows.
    const std::set<std::string_view> known = {"cleaning", "docked",    "paused",
                                              "idle",     "returning", "error"};
    // Goes through the rules themselves and not just the rows above, so a rule added later with an
    // activity outside the set fails even if no row covers it.
    for (const auto& rule : daemon::activity_rules()) EXPECT_TRUE(known.count(rule.activity));
}

TEST_F(MqttBridgeTest, DiscoveryAndTheFirstStateArriveRetainedAndValid) {
    MosquittoBroker broker({bridge_host(1)});
    docked(vacuum);
    auto bridge = start(bridge_for(broker));
    ASSERT_TRUE(run_until([&] { return bridge->connected(); }));
    // The state goes last, and the broker takes one client's messages in order: once it has
    // passed the state on, it holds everything before it.
    {
        Observer early(io, broker, {TOPIC + "/state"});
        ASSERT_TRUE(run_until([&] { return early.count(TOPIC + "/state") == 1; }));
        early.stop(io);
    }

    // Subscribed after they were published: what arrives was retained.
    Observer ha(io, broker, {"homeassistant/#", TOPIC + "/#"});
    // Seven messages are the three own topics plus four discovery configs. They may come in any
    // order here, so the wait names the three and counts the rest.
    ASSERT_TRUE(run_until([&] {
        return ha.count(TOPIC + "/state") == 1 && ha.count(TOPIC + "/link") == 1 &&
               ha.count(TOPIC + "/availability") == 1 && ha.messages.size() >= 7;
    }));
    // A broker sets this flag on a message it sends because of a new subscription, and clears it
    // by default on one it passes on live. It therefore tells a stored copy from a fresh publish.
    for (const auto& m : ha.messages) EXPECT_TRUE(m.retain) << m.topic;
    EXPECT_EQ(ha.latest(TOPIC + "/availability")->payload, "online");
    EXPECT_EQ(ha.latest(TOPIC + "/link")->payload, "online");
    // A daemon without schedules says nothing of them.
    EXPECT_EQ(ha.count(TOPIC + "/schedules"), 0u);
    EXPECT_EQ(ha.count(TOPIC + "/next_cleaning"), 0u);

    const Json state = Json::parse(ha.latest(TOPIC + "/state")->payload);
    EXPECT_EQ(state["state"], "docked");
    EXPECT_EQ(state["fan_speed"], "Standard");
    EXPECT_EQ(state["battery_level"], 100);
    EXPECT_EQ(state["error"], "no_error");
    EXPECT_EQ(state["work_status"], "Charging");
    EXPECT_EQ(state["work_mode"], "auto");
    EXPECT_TRUE(state["last_heard"].is_string());

    std::map<std::string, Json> configs;
    for (const auto& m : ha.messages) {
        if (!m.topic.starts_with("homeassistant/")) continue;
        const Json config = Json::parse(m.payload, nullptr, false);
        // An assertion, because the loop below looks up members of each config, and that needs an
        // object.
        ASSERT_TRUE(config.is_object()) << m.topic;
        configs[m.topic] = config;
    }
    const std::string id = "dustel_" + DEVICE_ID;
    ASSERT_EQ(configs.size(), 4u);
    // The component is cut out of the topic after homeassistant/, which has 14 characters. In
    // homeassistant/sensor/... the next slash is at 20, and 20 - 14 = 6 characters give sensor.
    for (const auto& [topic, config] : configs) {
        SCOPED_TRACE(topic);
        // <prefix>/<component>/<unique_id>/config
        const std::string component = topic.substr(14, topic.find('/', 14) - 14);
        // Stops the test for a component missing from the table, because at() below would throw
        // for it.
        ASSERT_TRUE(KNOWN_KEYS.count(component));
        EXPECT_EQ(topic, "homeassistant/" + component + "/" +
                             config["unique_id"].get<std::string>() + "/config");
        for (const auto& [key, value] : config.items())
            EXPECT_TRUE(KNOWN_KEYS.at(component).count(key)) << "unknown key " << key;
        EXPECT_FALSE(config.contains("schema"));
        EXPECT_FALSE(config.contains("object_id"));
        EXPECT_EQ(config["default_entity_id"],
                  component + "." + config["unique_id"].get<std::string>());
        // Two topics, both needed because of the mode all checked below: the entities are
        // available only while the daemon is online and its link to the vacuum is up.
        EXPECT_EQ(config["availability"],
                  Json::parse(R"([{"topic":")" + TOPIC + R"(/availability"},{"topic":")" + TOPIC +
                              R"(/link"}])"));
        EXPECT_EQ(config["availability_mode"], "all");
        const Json& device = config["device"];
        EXPECT_EQ(device["identifiers"], Json::array({id}));
        for (const char* key : {"name", "manufacturer", "model", "sw_version"})
            EXPECT_TRUE(device[key].is_string()) << key;
        EXPECT_EQ(device["sw_version"], "1.2.3");
        EXPECT_EQ(config["origin"]["name"], "dusteld");
        EXPECT_EQ(config["origin"]["sw_version"], "1.2.3");
        // Every template reads a key the state has.
        if (config.contains("value_template")) {
            // A template that names a key missing from the state would leave the entity without a
            // value in Home Assistant, with nothing in the daemon to show it.
            EXPECT_TRUE(state.contains(template_key(config["value_template"])))
                << config["value_template"] << " reads nothing of " << state.dump();
        }
    }

    const Json& vacuum_config = configs.at("homeassistant/vacuum/" + id + "/config");
    // A null name makes Home Assistant call the entity by the device's name alone; leaving the key
    // out would not mean the same.
    EXPECT_TRUE(vacuum_config["name"].is_null());
    EXPECT_EQ(vacuum_config["command_topic"], TOPIC + "/command");
    EXPECT_EQ(vacuum_config["state_topic"], TOPIC + "/state");
    EXPECT_EQ(vacuum_config["set_fan_speed_topic"], TOPIC + "/fan_speed/set");
    EXPECT_EQ(vacuum_config["send_command_topic"], TOPIC + "/send_command");
    EXPECT_EQ(vacuum_config["fan_speed_list"],
              Json::parse(R"(["No_suction","Standard","Boost_IQ","Max"])"));
    for (const auto& feature : vacuum_config["supported_features"])
        EXPECT_TRUE(VACUUM_FEATURES.count(feature.get<std::string>())) << feature;
    // With each entry known, the equal size shows that none of the eight features has been
    // dropped.
    EXPECT_EQ(vacuum_config["supported_features"].size(), VACUUM_FEATURES.size());

    const Json& battery = configs.at("homeassistant/sensor/" + id + "_battery/config");
    EXPECT_EQ(battery["device_class"], "battery");
    EXPECT_EQ(battery["unit_of_measurement"], "%");
    EXPECT_EQ(battery["state_topic"], TOPIC + "/state");
    const Json& error = configs.at("homeassistant/sensor/" + id + "_error/config");
    EXPECT_EQ(error["value_template"], "{{ value_json.error }}");
    const Json& mode = configs.at("homeassistant/select/" + id + "_work_mode/config");
    EXPECT_EQ(mode["options"], Json::parse(R"(["auto","Nosweep","SmallRoom","Edge","Spot"])"));
    EXPECT_EQ(mode["command_topic"], TOPIC + "/send_command");
    // What the select publishes for "Edge" is a send_command the bridge takes.
    std::string rendered = mode["command_template"];
    // Does what Home Assistant does with the template when a user picks an option. The placeholder
    // has 11 characters; if the template lost it, find would return npos and replace would throw,
    // which fails the test.
    rendered.replace(rendered.find("{{ value }}"), 11, "Edge");
    // Feeds the result straight to the bridge's parser, without the broker. This ties the two ends
    // together: a change to the template or to the parser alone breaks here.
    const daemon::ParsedCommand parsed = parse_command(CommandTopic::send_command, rendered);
    ASSERT_TRUE(parsed.command) << parsed.problem;
    EXPECT_EQ(parsed.command->name(), "mode");
    EXPECT_EQ(parsed.command->argument(), "Edge");
}

TEST_F(MqttBridgeTest, WithDiscoveryOffOnlyTheBridgesOwnTopics) {
    MosquittoBroker broker({bridge_host(2)});
    docked(vacuum);
    auto bridge = start(bridge_for(broker, std::nullopt));
    ASSERT_TRUE(run_until([&] { return bridge->connected(); }));
    Observer ha(io, broker, {"homeassistant/#", TOPIC + "/#"});
    ASSERT_TRUE(run_until([&] { return ha.count(TOPIC + "/state") == 1; }));
    // That nothing else is published can be seen only by waiting. The state goes out last, so 200
    // ms more is time for stray messages to appear.
    test::run_for(io, 200ms);
    for (const auto& m : ha.messages) EXPECT_TRUE(m.topic.starts_with(TOPIC + "/")) << m.topic;
    // Nor does it listen for Home Assistant's birth.
    EXPECT_EQ(broker.count_in_log("homeassistant/status"), 0u);
}

TEST_F(MqttBridgeTest, StateFollowsReportsAndTheLink) {
    MosquittoBroker broker({bridge_host(3)});
    docked(vacuum);
    auto bridge = start(bridge_for(broker));
    Observer ha(io, broker, {TOPIC + "/#"});
    await_json(ha, TOPIC + "/state", [](const Json& s) { return s["state"] == "docked"; });

    // Reports carry just some of the data points and are merged with what was known: the next one
    // brings only a battery level, and the state must still be cleaning after it.
    vacuum.report({{"15", "Running"}, {"2", true}, {"102", "Max"}});
    Json state =
        await_json(ha, TOPIC + "/state", [](const Json& s) { return s["state"] == "cleaning"; });
    EXPECT_EQ(state["fan_speed"], "Max");
    EXPECT_EQ(state["play_pause"], true);
    vacuum.report({{"104", 73}});
    state =
        await_json(ha, TOPIC + "/state", [](const Json& s) { return s["battery_level"] == 73; });
    EXPECT_EQ(state["state"], "cleaning");
    // Running and 2 are unchanged from before, so this also shows that an error hides the cleaning
    // activity until 106 changes again.
    vacuum.report({{"106", "Wheel_stuck"}});
    state = await_json(ha, TOPIC + "/state", [](const Json& s) { return s["state"] == "error"; });
    EXPECT_EQ(state["error"], "Wheel_stuck");

    vacuum.link(false, "closed by the device");
    ASSERT_TRUE(run_until([&] {
        // No message on the topic gives a null pointer, so it is tested before use. Further down
        // the pointer is used directly, because by then a message is known to have arrived.
        const Message* link = ha.latest(TOPIC + "/link");
        return link && link->payload == "offline";
    }));
    // Passed on live, the message comes with the retain flag cleared; then it is at least the
    // second on the topic, after the online sent before it. Had the observer seen offline first,
    // it would have to be the stored copy, with the flag set. Either is right, as the timing is
    // not fixed.
    EXPECT_TRUE(ha.latest(TOPIC + "/link")->retain || ha.count(TOPIC + "/link") > 1);
    vacuum.link(true);
    ASSERT_TRUE(run_until([&] { return ha.latest(TOPIC + "/link")->payload == "online"; }));
    // The daemon itself stayed available throughout.
    EXPECT_EQ(ha.latest(TOPIC + "/availability")->payload, "online");
    // One message in all: losing the vacuum's link must not make the daemon itself look
    // unavailable.
    EXPECT_EQ(ha.count(TOPIC + "/availability"), 1u);

    // Retained as last published, for whoever comes next.
    Observer later(io, broker, {TOPIC + "/link", TOPIC + "/state"});
    ASSERT_TRUE(run_until([&] { return later.messages.size() == 2; }));
    EXPECT_EQ(later.latest(TOPIC + "/link")->payload, "online");
    EXPECT_TRUE(later.latest(TOPIC + "/link")->retain);
    EXPECT_EQ(Json::parse(later.latest(TOPIC + "/state")->payload)["error"], "Wheel_stuck");
    EXPECT_TRUE(vacuum.commands.empty());  // the bridge sends nothing of its own accord
}

// A broker with its defaults has Nagle's algorithm on: messages it must acknowledge, going out
// two a command, held each command about 40 ms (the second PUBACK, and the next command behind
// it, waited for the daemon's delayed ACK). What answers a command goes out at QoS 0, and the
// discovery asks Home Assistant for QoS 0, so that no acknowledgement waits before an answer;
// what the daemon says of itself stays at QoS 1.
TEST_F(MqttBridgeTest, WhatAnswersACommandNeedsNoAcknowledgement) {
    MosquittoBroker broker({bridge_host(13)});
    docked(vacuum);
    auto bridge = start(bridge_for(broker));
    // Subscribed at QoS 1: each message comes at the QoS it was published at.
    Observer ha(io, broker, {TOPIC + "/#", "homeassistant/#"});
    ASSERT_TRUE(run_until([&] {
        return ha.count(TOPIC + "/state") == 1 && ha.count(TOPIC + "/link") == 1 &&
               ha.count(TOPIC + "/availability") == 1;
    }));
    ASSERT_TRUE(run_until([&] { return broker.count_in_log(TOPIC + "/send_command") > 0; }));
    // Sent only after the bridge's subscription is in the log. This command is not retained, so a
    // broker with no subscriber for it yet would drop it, and the result waited for next would
    // never come.
    ha.publish(TOPIC + "/command", "locate");
    ASSERT_TRUE(run_until([&] { return ha.count(TOPIC + "/result") == 1; }));
    // Each topic checked below gets a message caused by an event, beside the one from the start,
    // so the QoS is checked for both kinds.
    vacuum.report({{"104", 42}});
    ASSERT_TRUE(run_until([&] { return ha.count(TOPIC + "/state") == 2; }));
    vacuum.link(false, "closed by the device");
    ASSERT_TRUE(run_until([&] { return ha.count(TOPIC + "/link") == 2; }));

    const struct {
        std::string topic;
        int qos;
    } cases[] = {
        {TOPIC + "/state", 0},
        {TOPIC + "/link", 0},
        {TOPIC + "/result", 0},
        {TOPIC + "/availability", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.topic);
        for (const auto& m : ha.messages) {
            if (m.topic == c.topic) {
                // A broker delivers at the lower of the publishing and the subscribing QoS, so
                // with a subscription at 1 a message published at 0 shows as 0.
                EXPECT_EQ(m.qos, c.qos);
            }
        }
    }
    for (const auto& m : ha.messages) {
        if (!m.topic.starts_with("homeassistant/")) continue;
        SCOPED_TRACE(m.topic);
        // Two different things: the config message itself travels at QoS 1, while the qos inside
        // it tells Home Assistant to send its commands at 0.
        EXPECT_EQ(m.qos, 1);
        const Json config = Json::parse(m.payload);
        // What Home Assistant publishes its commands at.
        if (config.contains("command_topic")) {
            EXPECT_EQ(config["qos"], 0);
        }
    }
}

// The link keeper's refresh brings the whole state every 30 s, mostly unchanged: the state is
// published for a report that changes something, and only then.
TEST_F(MqttBridgeTest, OnlyReportsThatChangeSomethingArePublished) {
    MosquittoBroker broker({bridge_host(11)});
    docked(vacuum);
    auto bridge = start(bridge_for(broker));
    Observer ha(io, broker, {TOPIC + "/state", TOPIC + "/link", TOPIC + "/result"});
    await_json(ha, TOPIC + "/state", [](const Json& s) { return s["state"] == "docked"; });
    ASSERT_TRUE(run_until([&] { return broker.count_in_log(TOPIC + "/send_command") > 0; }));

    // The rows build on each other, so their order matters: sending 99 publishes nothing only
    // because the row before it has already set 99. The last row brings battery and fan speed back
    // to their first values, and these two changes make one message, not two.
    const struct {
        const char* name;
        std::function<void()> happen;
        std::size_t states;  // published because of it
        std::size_t links;
    } cases[] = {
        {"the whole state again", [&] { vacuum.report(test::sim_start_dps()); }, 0, 0},
        {"one value again",
         [&] {
             vacuum.report({{"104", 100}});
         },
         0, 0},
        {"a new battery level",
         [&] {
             vacuum.report({{"104", 99}});
         },
         1, 0},
        {"the same battery level",
         [&] {
             vacuum.report({{"104", 99}});
         },
         0, 0},
        {"one new value among old ones",
         [&] {
             vacuum.report({{"104", 99}, {"102", "Max"}, {"2", false}});
         },
         1, 0},
        {"a data point not seen before",
         [&] {
             vacuum.report({{"150", 7}});
         },
         1, 0},
        {"the link lost", [&] { vacuum.link(false, "closed by the device"); }, 0, 1},
        {"the link back, and the whole state again",
         [&] {
             vacuum.link(true);
             vacuum.report(test::sim_start_dps());
         },
         1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Counts taken before the event, so each row is judged by what it adds and not by what
        // earlier rows left.
        const std::size_t states = ha.count(TOPIC + "/state");
        const std::size_t links = ha.count(TOPIC + "/link");
        const std::size_t results = ha.count(TOPIC + "/result");
        c.happen();
        // The bridge's publishes reach the observer in order: once a command's result is
        // there, whatever the case made it publish is there too.
        ha.publish(TOPIC + "/command", "locate");
        // This wait takes the place of a fixed pause: rows that expect no message can be checked
        // at once, because a wrong one would have arrived before the result.
        ASSERT_TRUE(run_until([&] { return ha.count(TOPIC + "/result") > results; }));
        EXPECT_EQ(ha.count(TOPIC + "/state") - states, c.states);
        EXPECT_EQ(ha.count(TOPIC + "/link") - links, c.links);
    }
    const Json state = Json::parse(ha.latest(TOPIC + "/state")->payload);
    // After all rows the retained state must be the start state again, not one of the values in
    // between.
    EXPECT_EQ(state["battery_level"], 100);
    EXPECT_EQ(state["fan_speed"], "Standard");
}

// A few payloads of each command topic through the broker: what the parser reads reaches the
// vacuum as its command, with its result and journal line; what it refuses is answered "invalid"
// and never sent. Every payload of the table is read by the parser alone in
// bridge_commands_test.cpp.
TEST_F(MqttBridgeTest, EachCommandTopicSendsWhatItReadsAndAnswersTheRestInvalid) {
    MosquittoBroker broker({bridge_host(4)});
    docked(vacuum);
    auto bridge = start(bridge_for(broker));
    Observer ha(io, broker, {TOPIC + "/result"});
    ASSERT_TRUE(run_until([&] { return bridge->connected() && ha.connects == 1; }));
    // The bridge's subscriptions are in place once the broker has logged the last of them.
    ASSERT_TRUE(run_until([&] { return broker.count_in_log(TOPIC + "/send_command") > 0; }));

    using Command = ScriptedVacuum::Command;
    // The names on the left are Home Assistant's, those on the right the vacuum's: start becomes
    // play, return_to_base becomes home, and clean_spot becomes the mode Spot. Case matters, so
    // Start is refused. The send_command topic takes JSON or a bare name such as home.
    const struct {
        std::string topic;
        std::string payload;
        std::optional<Command> command;  // nothing: refused by the bridge, never sent
    } cases[] = {
        {"command", "start", Command{"play", ""}},
        {"command", "return_to_base", Command{"home", ""}},
        {"command", "clean_spot", Command{"mode", "Spot"}},
        {"command", "Start", std::nullopt},
        {"fan_speed/set", "Boost_IQ", Command{"speed", "Boost_IQ"}},
        {"fan_speed/set", "Turbo", std::nullopt},
        {"send_command", R"({"command":"mode","mode":"Edge"})", Command{"mode", "Edge"}},
        {"send_command", "home", Command{"home", ""}},
        {"send_command", R"({"command":"mode","mode":"Kitchen"})", std::nullopt},
        {"send_command", std::string(300, 'x'), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.topic + " " + c.payload);
        const std::size_t results = ha.count(TOPIC + "/result");
        const std::size_t sent = vacuum.commands.size();
        // Both counts are needed: an accepted command must add no warning of any kind, a refused
        // one exactly one that begins with Ignored.
        const std::size_t warnings = capture.count_prefix("WARNING:");
        const std::size_t ignored = capture.count_prefix("WARNING:dustel.mqtt:Ignored ");
        ha.publish(TOPIC + "/" + c.topic, c.payload);
        ASSERT_TRUE(run_until([&] { return ha.count(TOPIC + "/result") > results; }));
        const Json result = Json::parse(ha.latest(TOPIC + "/result")->payload, nullptr, false);
        ASSERT_TRUE(result.is_object());
        EXPECT_FALSE(ha.latest(TOPIC + "/result")->retain);
        EXPECT_EQ(result["topic"], c.topic);
        if (c.command) {
            // An assertion, since back() on an empty list would be undefined. The exact count also
            // rules out a command sent twice.
            ASSERT_EQ(vacuum.commands.size(), sent + 1);
            EXPECT_EQ(vacuum.commands.back(), *c.command);
            EXPECT_EQ(result["outcome"], "acknowledged");
            EXPECT_EQ(result["command"], c.command->name);
            // The empty default lets one line cover commands without an argument, whose result may
            // leave the member out.
            EXPECT_EQ(result.value("argument", ""), c.command->argument);
            EXPECT_EQ(result["payload"], c.payload);
            EXPECT_EQ(capture.count_prefix("WARNING:"), warnings);
            // Each command from Home Assistant is in the journal, with its outcome.
            ASSERT_FALSE(capture.lines.empty());
            EXPECT_TRUE(capture.lines.back().starts_with("INFO:dustel.mqtt:'"));
            EXPECT_TRUE(capture.lines.back().ends_with("' on " + TOPIC + "/" + c.topic +
                                                       ": acknowledged\n"))
                << capture.lines.back();
        } else {
            // A refused payload must be answered without the vacuum hearing of it.
            EXPECT_EQ(vacuum.commands.size(), sent);
            EXPECT_EQ(result["outcome"], "invalid");
            EXPECT_FALSE(result["message"].get<std::string>().empty());
            EXPECT_EQ(capture.count_prefix("WARNING:dustel.mqtt:Ignored "), ignored + 1);
        }
    }
}

// A message far larger than any command, on a command topic: the bridge told the broker the
// largest packet it takes, so the broker holds it back, and none of it reaches the daemon's
// memory; the bridge goes on taking commands.
TEST_F(MqttBridgeTest, AHugeMessageNeverReachesTheDaemon) {
    MosquittoBroker broker({bridge_host(12)});
    docked(vacuum);
    auto bridge = start(bridge_for(broker));
    Observer ha(io, broker, {TOPIC + "/result"});
    ASSERT_TRUE(run_until([&] { return bridge->connected() && ha.connects == 1; }));
    ASSERT_TRUE(run_until([&] { return broker.count_in_log(TOPIC + "/send_command") > 0; }));

    // Written a piece at a time: the test itself never holds it.
    constexpr std::size_t SIZE = 32 * 1024 * 1024;
    const std::string huge = (broker.directory() / "huge").string();
    {
        // The inner block closes the file before mosquitto_pub opens it; otherwise the last pieces
        // could still sit in the stream's buffer. 32 MiB in pieces of 64 KiB makes 512 writes.
        std::ofstream out(huge, std::ios::binary);
        const std::string piece(64 * 1024, '{');
        for (std::size_t written = 0; written < SIZE; written += piece.size()) out << piece;
    }
    // The peak only ever rises, so it is reset to forget what earlier tests used. The peak is
    // measured rather than current use because a buffer taken and freed again before the check
    // would otherwise go unseen.
    ASSERT_TRUE(test::reset_peak_resident());
    const std::size_t before = test::peak_resident_bytes();
    MosquittoBroker::run([&] {
        auto argv = broker.client_command("mosquitto_pub");
        // The sending is left to a separate program, as publishing from an observer would put the
        // 32 MiB into the very process being measured.
        argv.insert(argv.end(), {"-t", TOPIC + "/send_command", "-q", "1", "-f", huge});
        return argv;
    }());
    // Published after it, so delivered after it, had it been delivered at all.
    ha.publish(TOPIC + "/send_command", "find");
    ASSERT_TRUE(run_until([&] { return ha.count(TOPIC + "/result") == 1; }));
    const std::size_t grown = test::peak_resident_bytes() - before;
    // The limit of 4 MiB is an eighth of the message, far too little to have held it even for a
    // moment, yet wide enough for ordinary growth.
    EXPECT_LT(grown, 4u * 1024 * 1024) << "the daemon held " << grown << " bytes more";

    EXPECT_EQ(Json::parse(ha.latest(TOPIC + "/result")->payload)["outcome"], "acknowledged");
    EXPECT_EQ(vacuum.commands, (std::vector<ScriptedVacuum::Command>{{"find", ""}}));
    EXPECT_TRUE(bridge->connected());
    // Leaves time for a late second result, which would mean that the huge message had reached the
    // bridge after all.
    test::run_for(io, 100ms);
    EXPECT_EQ(ha.count(TOPIC + "/result"), 1u);
}

TEST_F(MqttBridgeTest, ResultsCarryWhatTheVacuumAnswered) {
    MosquittoBroker broker({bridge_host(5)});
    docked(vacuum);
    // Outcomes are keyed by the vacuum's command names, not by Home Assistant's payloads: home
    // answers return_to_base and find answers locate. Start becomes play, which has no entry here
    // and is acknowledged.
    vacuum.outcomes["home"] = scripted_outcome(Kind::refused, 1);
    vacuum.outcomes["find"] = scripted_outcome(Kind::no_answer);
    vacuum.outcomes["pause"] = scripted_outcome(Kind::not_connected);
    auto bridge = start(bridge_for(broker));
    Observer ha(io, broker, {TOPIC + "/result"});
    ASSERT_TRUE(run_until([&] { return bridge->connected() && ha.connects == 1; }));
    ASSERT_TRUE(run_until([&] { return broker.count_in_log(TOPIC + "/send_command") > 0; }));

    const struct {
        std::string payload;
        std::string outcome;
        std::optional<int> return_code;
    } cases[] = {
        {"return_to_base", "refused", 1},
        {"locate", "no_answer", std::nullopt},
        {"pause", "not_connected", std::nullopt},
        {"start", "acknowledged", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        const std::size_t results = ha.count(TOPIC + "/result");
        ha.publish(TOPIC + "/command", c.payload);
        ASSERT_TRUE(run_until([&] { return ha.count(TOPIC + "/result") > results; }));
        const Json result = Json::parse(ha.latest(TOPIC + "/result")->payload);
        EXPECT_EQ(result["outcome"], c.outcome);
        // Only the refusal carries a return code. For the others the member must be absent, not 0
        // or null, so that a reader can tell a missing code from a real one.
        if (c.return_code) {
            EXPECT_EQ(result["return_code"], *c.return_code);
        } else {
            EXPECT_FALSE(result.contains("return_code"));
        }
        if (c.outcome != "acknowledged") {
            EXPECT_TRUE(result.contains("message"));
        }
    }
    // The observer's result is not the only trace: a command that was refused is also a warning in
    // the journal, once, under the payload as Home Assistant sent it.
    EXPECT_EQ(capture.count_prefix("WARNING:dustel.mqtt:'return_to_base' on " + TOPIC +
                                   "/command: refused"),
              1u);
}

TEST_F(MqttBridgeTest, RetainedCommandsAndTooManyAtOnceAreNotSent) {
    MosquittoBroker broker({bridge_host(6)});
    docked(vacuum);
    // The slow answer keeps the first command in flight long enough for a second to meet the limit
    // of one set below.
    vacuum.answer_after = 300ms;
    BridgeOptions options = bridge_for(broker);
    options.commands_in_flight = 1;
    // A retained command left on the broker: it must not run when the bridge connects.
    {
        Observer early(io, broker, {});
        ASSERT_TRUE(run_until([&] { return early.connects == 1; }));
        early.publish(TOPIC + "/command", "start", true);
        early.stop(io);
    }
    auto bridge = start(std::move(options));
    Observer ha(io, broker, {TOPIC + "/result"});
    ASSERT_TRUE(run_until([&] { return ha.count(TOPIC + "/result") == 1; }));
    // The retained command is answered like an unreadable one, so its sender can see why nothing
    // happened.
    EXPECT_EQ(Json::parse(ha.latest(TOPIC + "/result")->payload)["outcome"], "invalid");
    EXPECT_TRUE(vacuum.commands.empty());
    EXPECT_EQ(capture.count_prefix("WARNING:dustel.mqtt:Ignored a retained command on " + TOPIC +
                                   "/command"),
              1u);

    ha.publish(TOPIC + "/command", "locate");
    // Waits until the vacuum has the first command, so the second surely finds the single place
    // taken; its answer is 300 ms away.
    ASSERT_TRUE(run_until([&] { return vacuum.commands.size() == 1; }));
    ha.publish(TOPIC + "/command", "return_to_base");
    ASSERT_TRUE(run_until([&] { return ha.count(TOPIC + "/result") == 3; }));
    std::vector<std::string> outcomes;
    for (const auto& m : ha.messages)
        if (m.topic == TOPIC + "/result") outcomes.push_back(Json::parse(m.payload)["outcome"]);
    // Busy comes before acknowledged although its command was sent later: the bridge turns it away
    // at once and does not queue it until the first is done.
    EXPECT_EQ(outcomes, (std::vector<std::string>{"invalid", "busy", "acknowledged"}));
    EXPECT_EQ(vacuum.commands, (std::vector<ScriptedVacuum::Command>{{"find", ""}}));
}

TEST_F(MqttBridgeTest, TheBrokerRestartingBringsEverythingBack) {
    MosquittoBroker broker({bridge_host(7)});
    docked(vacuum);
    auto bridge = start(bridge_for(broker));
    Observer ha(io, broker, {"homeassistant/#", TOPIC + "/#"});
    ASSERT_TRUE(run_until([&] { return ha.count(TOPIC + "/state") >= 1; }));

    broker.stop();
    // The bridge has to notice the loss before the next report, or that report would still go to
    // the old connection. The observer's count stays 1, as it cannot have come back yet.
    ASSERT_TRUE(run_until([&] { return !bridge->connected() && ha.connects == 1; }));
    vacuum.report({{"104", 55}});  // heard while the broker is away: dropped, not queued
    // From here on, what is counted was sent after the restart.
    ha.messages.clear();
    broker.start();  // nothing retained survives it (no persistence)
    ASSERT_TRUE(run_until([&] { return bridge->connected() && ha.connects == 2; }));

    // Everything retained is there again, the state as it is now.
    Observer later(io, broker, {"homeassistant/#", TOPIC + "/#"});
    ASSERT_TRUE(run_until([&] { return later.messages.size() >= 7; }));
    const Json state = await_json(later, TOPIC + "/state");
    // The report that set 55 was never published while the broker was away, so the value must come
    // from the vacuum's current state, read again on connecting.
    EXPECT_EQ(state["battery_level"], 55);
    EXPECT_EQ(later.latest(TOPIC + "/availability")->payload, "online");
    EXPECT_EQ(later.latest(TOPIC + "/link")->payload, "online");
    EXPECT_EQ(std::count_if(later.messages.begin(), later.messages.end(),
                            [](const Message& m) { return m.topic.ends_with("/config"); }),
              4)
        << [&] {
               // Lists the topics that did arrive. The lambda runs only when the check fails,
               // since a streamed message is not evaluated otherwise.
               std::string topics;
               for (const auto& m : later.messages) topics += m.topic + "\n";
               return topics;
           }();

    // Subscribed again: commands arrive.
    ASSERT_TRUE(run_until([&] {
        // One subscription for each connection, so the second shows that the bridge subscribed
        // anew. The search text holds client id, QoS and topic, which keeps the observers'
        // subscriptions out of the count.
        return broker.count_in_log("dustel-" + DEVICE_ID + " 1 " + TOPIC + "/command") == 2;
    }));
    later.publish(TOPIC + "/command", "locate");
    ASSERT_TRUE(run_until([&] { return vacuum.commands.size() == 1; }));
    EXPECT_EQ(vacuum.commands[0], (ScriptedVacuum::Command{"find", ""}));
}

TEST_F(MqttBridgeTest, RefusedCredentialsAreOneErrorAndRetriedWhileTheVacuumStaysWatched) {
    // A login of the observer's own, valid before and after the change of users, so that only the
    // bridge's is ever wrong.
    const test::BrokerUser home_assistant{"home-assistant", "its-own-secret-3"};
    MosquittoBroker broker({bridge_host(8), {{"dustel", "right-secret-1"}, home_assistant}});
    docked(vacuum);
    BridgeOptions options = bridge_for(broker);
    options.client.broker.username = "dustel";
    options.client.broker.password = Secret("wrong-secret-2");
    auto bridge = start(std::move(options));
    // Three refusals prove that the bridge keeps trying; the single error expected next shows that
    // the repeats are not logged as errors again.
    ASSERT_TRUE(run_until([&] { return broker.count_in_log("not authorised") >= 3; }));
    EXPECT_EQ(capture.count_prefix("ERROR:"), 1u);
    EXPECT_EQ(capture.count_prefix("ERROR:dustel.mqtt:Cannot connect to mqtt://" + bridge_host(8)),
              1u);
    // The vacuum's side goes on: still watched, nothing sent.
    EXPECT_EQ(vacuum.watchers(), 1u);
    // Reported while the bridge is locked out. The first state it publishes after the login works
    // must already hold 99.
    vacuum.report({{"104", 99}});
    EXPECT_TRUE(vacuum.commands.empty());

    // The broker is changed to accept the password that the bridge has been using all along, so
    // the bridge must get in by its own retries, without a restart.
    broker.set_users({{"dustel", "wrong-secret-2"}, home_assistant});
    ASSERT_TRUE(run_until([&] { return bridge->connected(); }));
    Observer ha(io, broker, {TOPIC + "/state"}, home_assistant);
    EXPECT_EQ(await_json(ha, TOPIC + "/state")["battery_level"], 99);
    EXPECT_EQ(capture.count_prefix("ERROR:"), 1u);
    // Each password in this test contains the word secret, so this one search covers them all, in
    // each line logged.
    for (const auto& line : capture.lines) EXPECT_EQ(line.find("secret"), std::string::npos);
}

TEST_F(MqttBridgeTest, HomeAssistantsBirthMakesItPublishAgain) {
    MosquittoBroker broker({bridge_host(9)});
    docked(vacuum);
    auto bridge = start(bridge_for(broker));
    Observer ha(io, broker, {"homeassistant/+/+/config", TOPIC + "/state"});
    // Five messages: four configs and the state. The filter with two plus signs matches only the
    // configs, not homeassistant/status, so the observer's own announcements are not counted.
    ASSERT_TRUE(run_until([&] { return ha.messages.size() == 5; }));
    ASSERT_TRUE(run_until([&] { return broker.count_in_log(" 1 homeassistant/status") == 1; }));

    // Home Assistant restarted (and, say, lost its retained copies): it announces itself.
    ha.messages.clear();
    ha.publish("homeassistant/status", "offline");
    // Only online is a birth. Going offline must cause nothing, which takes a pause to see.
    test::run_for(io, 200ms);
    EXPECT_TRUE(ha.messages.empty());
    ha.publish("homeassistant/status", "online");
    ASSERT_TRUE(run_until([&] { return ha.messages.size() == 5; }));
    // Configs first, then the state.
    EXPECT_TRUE(ha.messages.back().topic == TOPIC + "/state");
    // Stops one short of the end, since the last message is the state. The order lets Home
    // Assistant know the entities before their values arrive.
    for (std::size_t i = 0; i + 1 < ha.messages.size(); ++i)
        EXPECT_TRUE(ha.messages[i].topic.ends_with("/config"));
    // A second round of publishing for the same birth would show up in this time.
    test::run_for(io, 100ms);
    EXPECT_EQ(ha.messages.size(), 5u);
}

TEST_F(MqttBridgeTest, StopSaysOfflineAndTheWillSaysItWhenKilled) {
    MosquittoBroker broker({bridge_host(10)});
    docked(vacuum);
    auto bridge = start(bridge_for(broker));
    ASSERT_TRUE(run_until([&] { return bridge->connected(); }));
    // Longer than the 1 s that stop() allows, so the command below is still unanswered when the
    // bridge stops.
    vacuum.answer_after = 2s;
    Observer ha(io, broker, {TOPIC + "/availability", TOPIC + "/result"});
    ASSERT_TRUE(run_until([&] { return ha.count(TOPIC + "/availability") == 1; }));
    ha.publish(TOPIC + "/command", "locate");
    ASSERT_TRUE(run_until([&] { return vacuum.commands.size() == 1; }));

    stop(*bridge);
    ASSERT_TRUE(
        run_until([&] { return ha.latest(TOPIC + "/availability")->payload == "offline"; }));
    // The broker may pass the offline on before it logs the disconnect.
    EXPECT_TRUE(run_until(
        [&] { return broker.count_in_log("Client dustel-" + DEVICE_ID + " disconnected") == 1; }));
    // The bridge must take its watcher off the vacuum, which lives on after it.
    EXPECT_EQ(vacuum.watchers(), 0u);
    // The command still waiting publishes nothing once stopped.
    test::run_for(io, 2200ms);
    EXPECT_EQ(ha.count(TOPIC + "/result"), 0u);

    // Killed: the broker's will, on the same topic. A bridge whose loop is gone and whose
    // connection closes without a disconnect is what a SIGKILL leaves.
    auto doomed_io = std::make_unique<asio::io_context>();
    // On a loop of its own, so that this bridge can vanish while the observer's loop goes on. It
    // is made without the fixture's start(), because TearDown would otherwise stop it in good
    // order. It may use the same client id, as the first bridge has disconnected.
    auto doomed = Bridge::create(doomed_io->get_executor(), vacuum, bridge_for(broker));
    doomed->start();
    ASSERT_TRUE(test::run_until(
        *doomed_io, [&] { return doomed->connected(); }, 10s));
    ASSERT_TRUE(run_until([&] { return ha.latest(TOPIC + "/availability")->payload == "online"; }));
    // Drops the test's own share first; pending work in the loop may still hold others, and these
    // go with the loop on the next line.
    doomed.reset();
    doomed_io.reset();  // closes the socket with everything that held it
    ASSERT_TRUE(
        run_until([&] { return ha.latest(TOPIC + "/availability")->payload == "offline"; }));
    // Without a disconnect of its own: the broker's will it was.
    EXPECT_EQ(broker.count_in_log("Client dustel-" + DEVICE_ID + " disconnected."), 1u);
}

// ---- the daemon's schedules ----

// A Monday, a minute before ten, in the stand-in's zone (Europe/Berlin).
constexpr std::string_view MONDAY = "2027-03-29T09:59:00+02:00";

TEST(SchedulesPayload, NextCleaningIsTheEarliestPlannedCleanAsAnInstant) {
    const auto view = [](std::string_view schedules) {
        // Wraps a list of schedules in the members that the scheduler's view has around it, so the
        // rows need to give only the list.
        return Json::parse(R"({"timezone":"Europe/Berlin","paused":false,"schedules":)" +
                           std::string(schedules) + "}");
    };
    const auto clean = [](const char* next_run, const char* action = "clean") {
        // The next run is inserted as raw JSON: a time brings its own quotes, while null goes in
        // bare and stands for a schedule with no run ahead.
        return std::string(R"({"action":")") + action + R"(","next_run":)" + next_run + "}";
    };
    const struct {
        const char* name;
        std::string schedules;
        std::string next;
    } cases[] = {
        {"no schedules", "[]", "None"},
        {"one clean", "[" + clean(R"("2027-03-29T10:00:00+02:00")") + "]",
         "2027-03-29T10:00:00+02:00"},
        {"disabled or paused: no next run", "[" + clean("null") + "]", "None"},
        {"a home alone is no cleaning", "[" + clean(R"("2027-03-29T10:00:00+02:00")", "home") + "]",
         "None"},
        {"an earlier home is passed over",
         "[" + clean(R"("2027-03-29T08:00:00+02:00")", "home") + "," +
             clean(R"("2027-03-29T10:00:00+02:00")") + "]",
         "2027-03-29T10:00:00+02:00"},
        {"the earliest of several",
         "[" + clean(R"("2027-03-30T10:00:00+02:00")") + "," + clean("null") + "," +
             clean(R"("2027-03-29T11:00:00+02:00")") + "]",
         "2027-03-29T11:00:00+02:00"},
        // The night the clocks go back: 02:45 summer time is before 02:30 winter time, though
        // its text sorts after it.
        {"across the change of offset",
         "[" + clean(R"("2027-10-31T02:30:00+01:00")") + "," +
             clean(R"("2027-10-31T02:45:00+02:00")") + "]",
         "2027-10-31T02:45:00+02:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // In the last row 02:45+02:00 is 00:45 UTC and 02:30+01:00 is 01:30 UTC, so the first is
        // earlier though its text sorts later. The answer keeps the text of the schedule, offset
        // included.
        EXPECT_EQ(next_cleaning_payload(view(c.schedules)), c.next);
    }
}

TEST_F(MqttBridgeTest, DiscoveryOffersTheSchedulesOfADaemonThatHasThem) {
    MosquittoBroker broker({bridge_host(14)});
    docked(vacuum);
    test::ScheduleStandIn schedules(io, MONDAY);
    auto bridge = start(bridge_for(broker), schedules.scheduler.get());
    Observer ha(io, broker, {"homeassistant/#", TOPIC + "/#"});
    // Six configs: the four of the vacuum, plus the schedules switch and the next cleaning sensor.
    ASSERT_TRUE(run_until([&] {
        return ha.count(TOPIC + "/next_cleaning") == 1 &&
               std::count_if(ha.messages.begin(), ha.messages.end(),
                             [](const Message& m) { return m.topic.ends_with("/config"); }) == 6;
    }));
    std::map<std::string, Json> configs;
    for (const auto& m : ha.messages)
        if (m.topic.starts_with("homeassistant/")) configs[m.topic] = Json::parse(m.payload);

    // The vacuum's own entities as a daemon without schedules offers them, to the byte.
    const BridgeTopics topics(TOPIC);
    for (const auto& config : discovery_configs("homeassistant", topics, {DEVICE_ID, "1.2.3"})) {
        ASSERT_TRUE(configs.count(config.topic)) << config.topic;
        // Comparing the text works because these JSON objects keep their members in the order
        // read, so parsing and dumping gives the same bytes again.
        EXPECT_EQ(configs.at(config.topic).dump(), config.payload);
    }

    const std::string id = "dustel_" + DEVICE_ID;
    const Json& running = configs.at("homeassistant/switch/" + id + "_schedules/config");
    const Json& next = configs.at("homeassistant/sensor/" + id + "_next_cleaning/config");
    for (const auto& [component, config] :
         {std::pair{std::string("switch"), running}, {std::string("sensor"), next}}) {
        SCOPED_TRACE(component);
        for (const auto& [key, value] : config.items())
            EXPECT_TRUE(KNOWN_KEYS.at(component).count(key)) << "unknown key " << key;
        EXPECT_EQ(config["default_entity_id"],
                  component + "." + config["unique_id"].get<std::string>());
        EXPECT_EQ(config["device"]["identifiers"], Json::array({id}));
        // The daemon's, whatever the vacuum's link.
        EXPECT_EQ(config["availability"],
                  Json::parse(R"([{"topic":")" + TOPIC + R"(/availability"}])"));
    }
    EXPECT_EQ(running["name"], "Schedules");
    EXPECT_EQ(running["state_topic"], TOPIC + "/schedules");
    EXPECT_EQ(running["command_topic"], TOPIC + "/schedules/set");
    // The sense is turned round: the topic says paused, while the switch is on when the schedules
    // run.
    EXPECT_EQ(running["value_template"], "{{ 'OFF' if value_json.paused else 'ON' }}");
    // The template yields ON or OFF, which Home Assistant compares with the state values. They
    // match the payloads, so the switch shows the same words it sends.
    EXPECT_EQ(running["state_on"], running["payload_on"]);
    EXPECT_EQ(running["state_off"], running["payload_off"]);
    EXPECT_EQ(running["entity_category"], "config");
    EXPECT_EQ(running["qos"], 0);
    // The template reads a member the schedules' topic has.
    EXPECT_TRUE(Json::parse(ha.latest(TOPIC + "/schedules")->payload)["paused"].is_boolean());
    EXPECT_EQ(next["name"], "Next cleaning");
    EXPECT_EQ(next["device_class"], "timestamp");
    EXPECT_EQ(next["state_topic"], TOPIC + "/next_cleaning");
    // This topic holds the bare time, not JSON, so a template that reads a member would find
    // nothing.
    EXPECT_FALSE(next.contains("value_template"));
}

TEST_F(MqttBridgeTest, TheSchedulesAreRetainedAndFollowEveryChange) {
    MosquittoBroker broker({bridge_host(15)});
    docked(vacuum);
    test::ScheduleStandIn schedules(io, MONDAY);
    auto bridge = start(bridge_for(broker, std::nullopt), schedules.scheduler.get());
    Observer ha(io, broker, {TOPIC + "/schedules", TOPIC + "/next_cleaning"});
    // Each change publishes both topics, even when one of them stays the same, so one count serves
    // for both. The comparison is exact: a change published twice passes the number and makes this
    // or a later wait time out.
    const auto published = [&](std::size_t count) {
        return run_until([&] {
            return ha.count(TOPIC + "/schedules") == count &&
                   ha.count(TOPIC + "/next_cleaning") == count;
        });
    };
    ASSERT_TRUE(published(1));
    EXPECT_EQ(Json::parse(ha.latest(TOPIC + "/schedules")->payload),
              Json::parse(R"({"timezone":"Europe/Berlin","paused":false,"schedules":[]})"));
    EXPECT_EQ(ha.latest(TOPIC + "/next_cleaning")->payload, "None");

    const std::string home = schedules.add(R"({"days":["wed"],"time":"07:00","action":"home"})");
    ASSERT_TRUE(published(2));
    // The home trip is planned, yet it is no cleaning, so the topic is published again with the
    // same None.
    EXPECT_EQ(ha.latest(TOPIC + "/next_cleaning")->payload, "None");
    const std::string clean = schedules.add(R"({"days":["tue"],"time":"08:30","minutes":45})");
    ASSERT_TRUE(published(3));
    EXPECT_EQ(ha.latest(TOPIC + "/next_cleaning")->payload, "2027-03-30T08:30:00+02:00");
    // What the topic holds is the view without the runs, as the scheduler gives it.
    const Json view = Json::parse(ha.latest(TOPIC + "/schedules")->payload);
    EXPECT_EQ(view, schedules.scheduler->view(false));
    EXPECT_EQ(view["schedules"].size(), 2u);
    EXPECT_FALSE(view.contains("history"));

    // A run moves the next run of its schedule on.
    schedules.advance_to("2027-03-30T08:30:00+02:00");
    ASSERT_TRUE(published(4));
    // Tuesday's run has just begun, so the next is a week later: 30 March plus 7 days is 6 April.
    EXPECT_EQ(ha.latest(TOPIC + "/next_cleaning")->payload, "2027-04-06T08:30:00+02:00");
    EXPECT_EQ(schedules.vacuum.sent, std::vector<std::string>{"clean"});
    ASSERT_EQ(schedules.scheduler->set_enabled(clean, false).kind,
              schedules::EditOutcome::Kind::stored);
    ASSERT_TRUE(published(5));
    // With the clean disabled, just the home trip is left, and that does not count.
    EXPECT_EQ(ha.latest(TOPIC + "/next_cleaning")->payload, "None");
    ASSERT_TRUE(schedules.scheduler->remove(home));
    ASSERT_TRUE(published(6));

    // Retained for whoever comes next, as last published.
    Observer later(io, broker, {TOPIC + "/schedules", TOPIC + "/next_cleaning"});
    ASSERT_TRUE(run_until([&] { return later.messages.size() == 2; }));
    for (const auto& m : later.messages) EXPECT_TRUE(m.retain) << m.topic;
    EXPECT_EQ(Json::parse(later.latest(TOPIC + "/schedules")->payload),
              schedules.scheduler->view(false));
    EXPECT_EQ(later.latest(TOPIC + "/next_cleaning")->payload, "None");
    // The bridge sent nothing to the vacuum of its own accord.
    EXPECT_TRUE(vacuum.commands.empty());
}

TEST_F(MqttBridgeTest, TheSwitchPausesAndResumesTheSchedules) {
    MosquittoBroker broker({bridge_host(16)});
    docked(vacuum);
    test::ScheduleStandIn schedules(io, MONDAY);
    schedules.add(R"({"days":["mon"],"time":"10:00"})");
    // A retained OFF left on the broker: it must not pause the schedules when the bridge
    // connects.
    {
        Observer early(io, broker, {TOPIC + "/schedules/set"});
        ASSERT_TRUE(run_until([&] { return early.connects == 1; }));
        early.publish(TOPIC + "/schedules/set", "OFF", true);
        // Back from the broker, so kept there before the bridge connects.
        ASSERT_TRUE(run_until([&] { return early.count(TOPIC + "/schedules/set") == 1; }));
        early.stop(io);
    }
    auto bridge = start(bridge_for(broker), schedules.scheduler.get());
    Observer ha(io, broker, {TOPIC + "/#"});
    ASSERT_TRUE(run_until([&] { return ha.count(TOPIC + "/result") == 1; }));
    Json result = Json::parse(ha.latest(TOPIC + "/result")->payload);
    EXPECT_EQ(result["outcome"], "invalid");
    EXPECT_EQ(result["message"], "retained: commands are never retained");
    EXPECT_FALSE(schedules.scheduler->paused());
    EXPECT_EQ(capture.count_prefix("WARNING:dustel.mqtt:Ignored 'OFF' on " + TOPIC +
                                   "/schedules/set: retained"),
              1u);
    ASSERT_TRUE(run_until([&] { return ha.count(TOPIC + "/next_cleaning") == 1; }));
    EXPECT_EQ(ha.latest(TOPIC + "/next_cleaning")->payload, "2027-03-29T10:00:00+02:00");

    // The rows build on each other. The second OFF is stored though nothing changes, and a refused
    // payload such as on or 1 leaves the schedules as the row before set them. The last row leaves
    // them paused for the check after the loop.
    const struct {
        std::string payload;
        bool retain;
        std::string outcome;
        bool paused;  // after it
    } cases[] = {
        {"", true, "invalid", false},  // clears the retained OFF
        {"OFF", false, "stored", true}, {"OFF", false, "stored", true},
        {"on", false, "invalid", true}, {"ON", false, "stored", false},
        {"1", false, "invalid", false}, {"OFF", false, "stored", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("'" + c.payload + "'");
        const std::size_t results = ha.count(TOPIC + "/result");
        // An empty retained message makes the broker delete the copy it keeps. It also reaches the
        // bridge, as an ordinary message whose empty text is neither ON nor OFF, hence invalid.
        ha.publish(TOPIC + "/schedules/set", c.payload, c.retain);
        ASSERT_TRUE(run_until([&] { return ha.count(TOPIC + "/result") > results; }));
        result = Json::parse(ha.latest(TOPIC + "/result")->payload);
        EXPECT_EQ(result["topic"], "schedules/set");
        EXPECT_EQ(result["payload"], c.payload);
        EXPECT_EQ(result["outcome"], c.outcome);
        EXPECT_EQ(result.contains("message"), c.outcome != "stored");
        EXPECT_EQ(schedules.scheduler->paused(), c.paused);
        // The switch's state was published before the answer.
        EXPECT_EQ(Json::parse(ha.latest(TOPIC + "/schedules")->payload)["paused"], c.paused);
        // Pausing takes the next run away, and resuming brings the same one back, as its minute
        // has not yet passed.
        EXPECT_EQ(ha.latest(TOPIC + "/next_cleaning")->payload,
                  c.paused ? "None" : "2027-03-29T10:00:00+02:00");
    }
    // Paused, nothing runs at its minute.
    schedules.advance_to("2027-03-29T10:01:00+02:00");
    // The clock has gone past 10:00, so a run would have been sent by now if pausing only changed
    // what is shown.
    EXPECT_TRUE(schedules.vacuum.sent.empty());

    // A restarted broker keeps nothing: the bridge publishes the schedules again as it connects.
    broker.stop();
    ASSERT_TRUE(run_until([&] { return !bridge->connected(); }));
    broker.start();
    ASSERT_TRUE(run_until([&] { return bridge->connected(); }));
    Observer later(io, broker, {TOPIC + "/schedules", TOPIC + "/next_cleaning"});
    ASSERT_TRUE(run_until([&] { return later.messages.size() == 2; }));
    // The pause belongs to the scheduler and not to the broker's memory, so it outlives the
    // restart.
    EXPECT_EQ(Json::parse(later.latest(TOPIC + "/schedules")->payload)["paused"], true);
    EXPECT_EQ(later.latest(TOPIC + "/next_cleaning")->payload, "None");
}

TEST_F(MqttBridgeTest, EachRunsOutcomeArrivesOnTheResultTopic) {
    MosquittoBroker broker({bridge_host(17)});
    docked(vacuum);
    test::ScheduleStandIn schedules(io, MONDAY);
    const std::string id = schedules.add(R"({"days":["mon","tue"],"time":"10:00"})");
    auto bridge = start(bridge_for(broker), schedules.scheduler.get());
    Observer ha(io, broker, {TOPIC + "/result"});
    ASSERT_TRUE(run_until([&] { return bridge->connected() && ha.connects == 1; }));
    // Waits for the observer's own subscription, not the bridge's. Results are not retained, so
    // one published before it would be lost.
    ASSERT_TRUE(run_until([&] { return broker.count_in_log(" 1 " + TOPIC + "/result") > 0; }));

    // The run comes from the schedule and not from a message, so the result names the schedule and
    // its time where a command's result names topic and payload.
    schedules.advance_to("2027-03-29T10:00:00+02:00");
    ASSERT_TRUE(run_until([&] { return ha.count(TOPIC + "/result") == 1; }));
    EXPECT_EQ(Json::parse(ha.latest(TOPIC + "/result")->payload),
              Json::parse(R"({"schedule":")" + id +
                          R"(","time":"2027-03-29T10:00:00+02:00","outcome":"started"})"));
    EXPECT_FALSE(ha.latest(TOPIC + "/result")->retain);

    // Makes the next run meet a vacuum already at work. It must then be skipped with the reason in
    // the message, and still be reported.
    schedules.vacuum.set_activity("cleaning");
    schedules.advance_to("2027-03-30T10:00:00+02:00");
    ASSERT_TRUE(run_until([&] { return ha.count(TOPIC + "/result") == 2; }));
    EXPECT_EQ(Json::parse(ha.latest(TOPIC + "/result")->payload),
              Json::parse(R"({"schedule":")" + id +
                          R"(","time":"2027-03-30T10:00:00+02:00","outcome":"skipped",)"
                          R"("message":"the vacuum is cleaning"})"));
    // The list covers both days, so its single entry is Monday's run; the skipped one sent
    // nothing.
    EXPECT_EQ(schedules.vacuum.sent, std::vector<std::string>{"clean"});
}

}  // namespace
}  // namespace dustel::mqtt
