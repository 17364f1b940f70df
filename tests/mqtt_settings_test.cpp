#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <variant>

#include "daemon/mqtt/settings.hpp"

namespace dustel::mqtt {

// Failures show the settings without the password.
void PrintTo(const Settings& s, std::ostream* out) {
    const Broker& b = s.broker;
    *out << display(b) << " ca_file=" << b.ca_file << " ca_path=" << b.ca_path
         << " user=" << b.username.value_or("(none)")
         << " password=" << (b.password ? "(set)" : "(none)") << " client_id=" << b.client_id
         << " topic=" << s.topic << " discovery=" << s.discovery_prefix.value_or("(off)");
}

namespace {

using Keys = std::map<std::string, std::string, std::less<>>;

constexpr std::string_view DEVICE = "bf4e3c9a1d2f5e6a7b8c90";

std::optional<Settings> parse(const Keys& keys, std::string_view device_id = DEVICE) {
    return parse_settings(
        [&](std::string_view key) -> std::optional<std::string> {
            const auto found = keys.find(key);
            if (found == keys.end()) return std::nullopt;
            return found->second;
        },
        device_id);
}

// What the defaults give for a plain address.
Settings plain(std::string host, std::uint16_t port = Broker::PORT) {
    Settings s;
    s.broker.host = std::move(host);
    s.broker.port = port;
    s.broker.client_id = "dustel-" + std::string(DEVICE);
    s.topic = "dustel/" + std::string(DEVICE);
    s.discovery_prefix = "homeassistant";
    return s;
}

template <typename Change>
Settings plain_with(std::string host, Change change) {
    Settings s = plain(std::move(host));
    change(s);
    return s;
}

struct Error {
    std::string key;
    std::string text;
};

struct Case {
    std::string name;
    Keys keys;
    std::variant<Settings, Error> expected;
    std::string device_id = std::string(DEVICE);
};

TEST(MqttSettings, FromTheCredentialsFile) {
    const std::string long_label(64, 'a');
    const std::string long_topic(MAX_TOPIC_BYTES + 1, 't');
    const std::string long_id(MAX_CLIENT_ID_BYTES + 1, 'c');
    const std::vector<Case> cases = {
        // Accepted, with what the defaults fill in.
        {"an address alone", {{"mqtt", "mqtt://192.168.1.5"}}, plain("192.168.1.5")},
        {"a port", {{"mqtt", "mqtt://broker.lan:1884"}}, plain("broker.lan", 1884)},
        {"the highest port", {{"mqtt", "mqtt://broker.lan:65535"}}, plain("broker.lan", 65535)},
        {"the scheme in capitals and a final slash",
         {{"mqtt", "MQTT://Broker.lan/"}},
         plain("Broker.lan")},
        {"a container's name and a fully qualified one",
         {{"mqtt", "mqtt://mqtt_broker.home.arpa."}},
         plain("mqtt_broker.home.arpa.")},
        {"IPv6 between brackets", {{"mqtt", "mqtt://[::1]:1884"}}, plain("::1", 1884)},
        {"TLS trusts the system's CAs",
         {{"mqtt", "mqtts://broker.lan"}},
         plain_with("broker.lan",
                    [](Settings& s) {
                        s.broker.tls = true;
                        s.broker.port = Broker::TLS_PORT;
                        s.broker.ca_path = "/etc/ssl/certs";
                    })},
        {"TLS with a CA of its own",
         {{"mqtt", "mqtts://broker.lan:8884"}, {"mqtt_cafile", "/etc/dustel/ca.crt"}},
         plain_with("broker.lan",
                    [](Settings& s) {
                        s.broker.tls = true;
                        s.broker.port = 8884;
                        s.broker.ca_file = "/etc/dustel/ca.crt";
                    })},
        {"a user and password",
         {{"mqtt", "mqtt://10.0.0.2"},
          {"mqtt_username", "dustel"},
          {"mqtt_password", "p@ss: w=rd#1"}},
         plain_with("10.0.0.2",
                    [](Settings& s) {
                        s.broker.username = "dustel";
                        s.broker.password = Secret("p@ss: w=rd#1");
                    })},
        {"a user without a password",
         {{"mqtt", "mqtt://10.0.0.2"}, {"mqtt_username", "dustel"}},
         plain_with("10.0.0.2", [](Settings& s) { s.broker.username = "dustel"; })},
        {"a topic, a discovery prefix and a client id",
         {{"mqtt", "mqtt://10.0.0.2"},
          {"mqtt_topic", "home/vacuum/kitchen"},
          {"mqtt_discovery", "ha"},
          {"mqtt_client_id", "kitchen-vacuum"}},
         plain_with("10.0.0.2",
                    [](Settings& s) {
                        s.topic = "home/vacuum/kitchen";
                        s.discovery_prefix = "ha";
                        s.broker.client_id = "kitchen-vacuum";
                    })},
        {"a topic of one level and UTF-8",
         {{"mqtt", "mqtt://10.0.0.2"}, {"mqtt_topic", "Küche"}},
         plain_with("10.0.0.2", [](Settings& s) { s.topic = "Küche"; })},
        {"discovery off",
         {{"mqtt", "mqtt://10.0.0.2"}, {"mqtt_discovery", "off"}},
         plain_with("10.0.0.2", [](Settings& s) { s.discovery_prefix.reset(); })},
        {"discovery OFF",
         {{"mqtt", "mqtt://10.0.0.2"}, {"mqtt_discovery", "OFF"}},
         plain_with("10.0.0.2", [](Settings& s) { s.discovery_prefix.reset(); })},

        // The address.
        {"an empty address",
         {{"mqtt", ""}},
         Error{"mqtt", "mqtt: is empty; give mqtt://HOST[:PORT] or mqtts://HOST[:PORT]"}},
        {"no scheme",
         {{"mqtt", "192.168.1.5"}},
         Error{"mqtt", "mqtt: is not mqtt://HOST[:PORT] or mqtts://HOST[:PORT]"}},
        {"another scheme",
         {{"mqtt", "tcp://192.168.1.5:1883"}},
         Error{"mqtt", "mqtt: is not mqtt://HOST[:PORT] or mqtts://HOST[:PORT]"}},
        {"no host", {{"mqtt", "mqtt://"}}, Error{"mqtt", "mqtt: has no HOST"}},
        {"no host before the port", {{"mqtt", "mqtt://:1883"}}, Error{"mqtt", "mqtt: has no HOST"}},
        {"port 0",
         {{"mqtt", "mqtt://broker:0"}},
         Error{"mqtt", "mqtt: has an invalid PORT: give a number from 1 to 65535"}},
        {"a port too high",
         {{"mqtt", "mqtt://broker:65536"}},
         Error{"mqtt", "mqtt: has an invalid PORT: give a number from 1 to 65535"}},
        {"an empty port",
         {{"mqtt", "mqtt://broker:"}},
         Error{"mqtt", "mqtt: has an invalid PORT: give a number from 1 to 65535"}},
        {"a port with letters",
         {{"mqtt", "mqtt://broker:18x3"}},
         Error{"mqtt", "mqtt: has an invalid PORT: give a number from 1 to 65535"}},
        {"a negative port",
         {{"mqtt", "mqtt://broker:-1"}},
         Error{"mqtt", "mqtt: has an invalid PORT: give a number from 1 to 65535"}},
        {"credentials in the address",
         {{"mqtt", "mqtt://dustel:hunter22@broker:1883"}},
         Error{"mqtt",
               "mqtt: holds a user name or password: give them as mqtt_username and "
               "mqtt_password"}},
        {"a path",
         {{"mqtt", "mqtt://broker/x"}},
         Error{"mqtt", "mqtt: has something after HOST[:PORT]"}},
        {"a query",
         {{"mqtt", "mqtt://broker:1883?tls=1"}},
         Error{"mqtt", "mqtt: has something after HOST[:PORT]"}},
        {"IPv6 without brackets",
         {{"mqtt", "mqtt://fe80::1"}},
         Error{"mqtt", "mqtt: has an IPv6 address outside brackets: write mqtt://[ADDRESS]:PORT"}},
        {"IPv6 without its closing bracket",
         {{"mqtt", "mqtt://[::1:1883"}},
         Error{"mqtt", "mqtt: lacks the ] after its IPv6 address"}},
        {"no IPv6 address between the brackets",
         {{"mqtt", "mqtt://[broker]:1883"}},
         Error{"mqtt", "mqtt: has an invalid IPv6 address between [ and ]"}},
        {"something between the bracket and the port",
         {{"mqtt", "mqtt://[::1]x:1883"}},
         Error{"mqtt", "mqtt: has something after HOST[:PORT]"}},
        {"a space in the host",
         {{"mqtt", "mqtt://my broker"}},
         Error{"mqtt", "mqtt: has an invalid HOST: give a host name or an IP address"}},
        {"an IPv4 address out of range",
         {{"mqtt", "mqtt://192.168.1.300"}},
         Error{"mqtt", "mqtt: has an invalid HOST: give a host name or an IP address"}},
        {"a short IPv4 address",
         {{"mqtt", "mqtt://10.1"}},
         Error{"mqtt", "mqtt: has an invalid HOST: give a host name or an IP address"}},
        {"an empty label",
         {{"mqtt", "mqtt://broker..lan"}},
         Error{"mqtt", "mqtt: has an invalid HOST: give a host name or an IP address"}},
        {"a label starting with a hyphen",
         {{"mqtt", "mqtt://-broker"}},
         Error{"mqtt", "mqtt: has an invalid HOST: give a host name or an IP address"}},
        {"a label longer than 63",
         {{"mqtt", "mqtt://" + long_label + ".lan"}},
         Error{"mqtt", "mqtt: has an invalid HOST: give a host name or an IP address"}},

        // TLS.
        {"a CA file without TLS",
         {{"mqtt", "mqtt://broker"}, {"mqtt_cafile", "/etc/dustel/ca.crt"}},
         Error{"mqtt_cafile", "mqtt_cafile: needs an mqtts:// address"}},
        {"a relative CA file",
         {{"mqtt", "mqtts://broker"}, {"mqtt_cafile", "ca.crt"}},
         Error{"mqtt_cafile", "mqtt_cafile: is not an absolute path"}},
        {"an empty CA file",
         {{"mqtt", "mqtts://broker"}, {"mqtt_cafile", ""}},
         Error{"mqtt_cafile", "mqtt_cafile: is empty"}},

        // The user and the password.
        {"an empty user",
         {{"mqtt", "mqtt://broker"}, {"mqtt_username", ""}},
         Error{"mqtt_username", "mqtt_username: is empty"}},
        {"a control character in the user",
         {{"mqtt", "mqtt://broker"}, {"mqtt_username", "dus\x01tel"}},
         Error{"mqtt_username", "mqtt_username: contains a control character"}},
        {"a user that is not UTF-8",
         {{"mqtt", "mqtt://broker"}, {"mqtt_username", "dus\xfftel"}},
         Error{"mqtt_username", "mqtt_username: is not valid UTF-8"}},
        {"a password without a user",
         {{"mqtt", "mqtt://broker"}, {"mqtt_password", "hunter22"}},
         Error{"mqtt_password", "mqtt_password: needs mqtt_username"}},
        {"an empty password",
         {{"mqtt", "mqtt://broker"}, {"mqtt_username", "dustel"}, {"mqtt_password", ""}},
         Error{"mqtt_password", "mqtt_password: is empty"}},
        {"a NUL in the password",
         {{"mqtt", "mqtt://broker"},
          {"mqtt_username", "dustel"},
          {"mqtt_password", std::string("hunter\0"
                                        "22",
                                        8)}},
         Error{"mqtt_password", "mqtt_password: contains a NUL character"}},

        // The topic.
        {"a + in the topic",
         {{"mqtt", "mqtt://broker"}, {"mqtt_topic", "dustel/+/kitchen"}},
         Error{"mqtt_topic", "mqtt_topic: contains a wildcard (+ or #)"}},
        {"a # in the topic",
         {{"mqtt", "mqtt://broker"}, {"mqtt_topic", "dustel/#"}},
         Error{"mqtt_topic", "mqtt_topic: contains a wildcard (+ or #)"}},
        {"a leading slash",
         {{"mqtt", "mqtt://broker"}, {"mqtt_topic", "/dustel"}},
         Error{"mqtt_topic", "mqtt_topic: has an empty level (a leading, trailing or doubled /)"}},
        {"a trailing slash",
         {{"mqtt", "mqtt://broker"}, {"mqtt_topic", "dustel/"}},
         Error{"mqtt_topic", "mqtt_topic: has an empty level (a leading, trailing or doubled /)"}},
        {"a doubled slash",
         {{"mqtt", "mqtt://broker"}, {"mqtt_topic", "dustel//kitchen"}},
         Error{"mqtt_topic", "mqtt_topic: has an empty level (a leading, trailing or doubled /)"}},
        {"the broker's own topics",
         {{"mqtt", "mqtt://broker"}, {"mqtt_topic", "$SYS/dustel"}},
         Error{"mqtt_topic", "mqtt_topic: starts with $, which marks the broker's own topics"}},
        {"an empty topic",
         {{"mqtt", "mqtt://broker"}, {"mqtt_topic", ""}},
         Error{"mqtt_topic", "mqtt_topic: is empty"}},
        {"a topic too long",
         {{"mqtt", "mqtt://broker"}, {"mqtt_topic", long_topic}},
         Error{"mqtt_topic", "mqtt_topic: is longer than 1024 bytes"}},
        {"a control character in the topic",
         {{"mqtt", "mqtt://broker"}, {"mqtt_topic", "dustel\tkitchen"}},
         Error{"mqtt_topic", "mqtt_topic: contains a control character"}},
        {"a default topic that is not one",
         {{"mqtt", "mqtt://broker"}},
         Error{"mqtt_topic",
               "mqtt_topic: the default dustel/<device_id> contains a wildcard (+ or #); set "
               "mqtt_topic"},
         "bf4e3c9a#1"},

        // Discovery and the client id.
        {"a wildcard in the discovery prefix",
         {{"mqtt", "mqtt://broker"}, {"mqtt_discovery", "homeassistant/+"}},
         Error{"mqtt_discovery", "mqtt_discovery: contains a wildcard (+ or #)"}},
        {"an empty discovery prefix",
         {{"mqtt", "mqtt://broker"}, {"mqtt_discovery", ""}},
         Error{"mqtt_discovery", "mqtt_discovery: is empty"}},
        {"an empty client id",
         {{"mqtt", "mqtt://broker"}, {"mqtt_client_id", ""}},
         Error{"mqtt_client_id", "mqtt_client_id: is empty"}},
        {"a client id too long",
         {{"mqtt", "mqtt://broker"}, {"mqtt_client_id", long_id}},
         Error{"mqtt_client_id", "mqtt_client_id: is longer than 128 bytes"}},
        {"a control character in the client id",
         {{"mqtt", "mqtt://broker"}, {"mqtt_client_id", "dustel\n"}},
         Error{"mqtt_client_id", "mqtt_client_id: contains a control character"}},
        {"a default client id too long",
         {{"mqtt", "mqtt://broker"}},
         Error{"mqtt_client_id",
               "mqtt_client_id: the default dustel-<device_id> is longer than 128 bytes; set "
               "mqtt_client_id"},
         std::string(125, 'd')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (const auto* expected = std::get_if<Settings>(&c.expected)) {
            std::optional<Settings> got;
            ASSERT_NO_THROW(got = parse(c.keys, c.device_id));
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, *expected);
            continue;
        }
        const auto& error = std::get<Error>(c.expected);
        try {
            parse(c.keys, c.device_id);
            ADD_FAILURE() << "no error";
        } catch (const SettingsError& e) {
            EXPECT_EQ(e.key(), error.key);
            EXPECT_EQ(std::string(e.what()), error.text);
        }
    }
}

TEST(MqttSettings, NoAddressNoBridge) {
    // The other keys are not even read: a bridge switched off by removing its address.
    EXPECT_EQ(parse({}), std::nullopt);
    EXPECT_EQ(parse({{"mqtt_topic", "dustel/#"}, {"mqtt_password", "hunter22"}}), std::nullopt);
}

TEST(MqttSettings, ErrorsNeverQuoteWhatTheyRefuse) {
    // Some values hold secrets (a password in the address, or one given without its user).
    const Keys cases[] = {
        {{"mqtt", "mqtt://dustel:hunter22@broker"}},
        {{"mqtt", "mqtt://hunter22 broker"}},
        {{"mqtt", "hunter22"}},
        {{"mqtt", "mqtt://broker"}, {"mqtt_password", "hunter22"}},
        {{"mqtt", "mqtt://broker"},
         {"mqtt_username", "dustel"},
         {"mqtt_password", std::string("hunter22\0", 9)}},
    };
    for (const auto& keys : cases) {
        try {
            parse(keys);
            ADD_FAILURE() << "no error";
        } catch (const SettingsError& e) {
            EXPECT_EQ(std::string(e.what()).find("hunter22"), std::string::npos) << e.what();
        }
    }
}

}  // namespace
}  // namespace dustel::mqtt
