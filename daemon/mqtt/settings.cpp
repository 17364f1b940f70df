#include "daemon/mqtt/settings.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include "tuya/codec/utf8.hpp"

namespace dustel::mqtt {
namespace {

constexpr std::size_t MAX_MQTT_STRING = 65535;  // the protocol's two-byte length
constexpr std::size_t MAX_HOST_NAME = 253;
constexpr std::size_t MAX_LABEL = 63;

[[noreturn]] void fail(std::string_view key, const std::string& problem) {
    throw SettingsError(std::string(key), problem);
}

bool is_control(char32_t c) {
    return c < 0x20 || (c >= 0x7f && c <= 0x9f);
}

// Checks text that goes on the wire as an MQTT string: UTF-8 without control characters (the
// protocol forbids U+0000 and advises against the others), at most `limit` bytes.
std::optional<std::string> text_problem(std::string_view text, std::size_t limit) {
    if (text.empty()) return "is empty";
    if (tuya::utf8_error(text)) return "is not valid UTF-8";
    for (std::size_t at = 0; at < text.size();) {
        const tuya::Utf8Sequence sequence = tuya::decode_utf8(text.substr(at));
        if (is_control(sequence.code_point)) return "contains a control character";
        at += sequence.length;
    }
    if (text.size() > limit) return "is longer than " + std::to_string(limit) + " bytes";
    return std::nullopt;
}

// A topic the daemon publishes under and subscribes to: no wildcards, which would make its
// subscriptions match what it never meant; no empty levels, which brokers and Home Assistant
// treat as distinct topics that people mistype; nothing of the broker's own ($SYS).
std::optional<std::string> topic_problem(std::string_view topic) {
    if (auto problem = text_problem(topic, MAX_TOPIC_BYTES)) return problem;
    if (topic.find_first_of("+#") != std::string_view::npos) return "contains a wildcard (+ or #)";
    if (topic.front() == '$') return "starts with $, which marks the broker's own topics";
    if (topic.front() == '/' || topic.back() == '/' || topic.find("//") != std::string_view::npos)
        return "has an empty level (a leading, trailing or doubled /)";
    return std::nullopt;
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool all_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// A host name as resolvers take it (letters, digits, '-', and '_' which container networks
// use), or an IPv4 address when every label is a number: "1.2.3" or "300.1.1.1" would
// otherwise go to the resolver as names, or be read in inet_aton's old forms.
bool valid_host(std::string_view host) {
    if (host.empty() || host.size() > MAX_HOST_NAME) return false;
    std::string_view labels = host.back() == '.' ? host.substr(0, host.size() - 1) : host;
    bool numeric = true;
    for (std::size_t start = 0;;) {
        const std::size_t dot = labels.find('.', start);
        const std::string_view label = labels.substr(start, dot - start);
        if (label.empty() || label.size() > MAX_LABEL) return false;
        if (label.front() == '-' || label.back() == '-') return false;
        for (const unsigned char c : label)
            if (!std::isalnum(c) && c != '-' && c != '_') return false;
        numeric = numeric && all_digits(label);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (!numeric) return true;
    in_addr address{};
    return ::inet_pton(AF_INET, std::string(labels).c_str(), &address) == 1;
}

constexpr std::string_view ADDRESS_FORM = "mqtt://HOST[:PORT] or mqtts://HOST[:PORT]";

// The value is never quoted back: it may hold a password someone put in it.
Broker parse_address(std::string_view url) {
    constexpr std::string_view key = "mqtt";
    if (url.empty()) fail(key, "is empty; give " + std::string(ADDRESS_FORM));
    const std::size_t separator = url.find("://");
    const std::string scheme =
        separator == std::string_view::npos ? std::string() : lower(url.substr(0, separator));
    if (scheme != "mqtt" && scheme != "mqtts") fail(key, "is not " + std::string(ADDRESS_FORM));
    Broker broker;
    broker.tls = scheme == "mqtts";
    broker.port = broker.tls ? Broker::TLS_PORT : Broker::PORT;

    std::string_view rest = url.substr(separator + 3);
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    if (rest.find('@') != std::string_view::npos)
        fail(key, "holds a user name or password: give them as mqtt_username and mqtt_password");
    if (rest.find_first_of("/?#") != std::string_view::npos)
        fail(key, "has something after HOST[:PORT]");

    std::string_view port;
    bool has_port = false;
    if (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos) fail(key, "lacks the ] after its IPv6 address");
        broker.host = std::string(rest.substr(1, close - 1));
        in6_addr address{};
        if (::inet_pton(AF_INET6, broker.host.c_str(), &address) != 1)
            fail(key, "has an invalid IPv6 address between [ and ]");
        const std::string_view after = rest.substr(close + 1);
        if (!after.empty() && after.front() != ':') fail(key, "has something after HOST[:PORT]");
        has_port = !after.empty();
        if (has_port) port = after.substr(1);
    } else {
        const std::size_t colon = rest.find(':');
        if (colon != std::string_view::npos && rest.find(':', colon + 1) != std::string_view::npos)
            fail(key, "has an IPv6 address outside brackets: write mqtt://[ADDRESS]:PORT");
        broker.host = std::string(rest.substr(0, colon));
        if (broker.host.empty()) fail(key, "has no HOST");
        if (!valid_host(broker.host))
            fail(key, "has an invalid HOST: give a host name or an IP address");
        has_port = colon != std::string_view::npos;
        if (has_port) port = rest.substr(colon + 1);
    }
    if (has_port) {
        unsigned long number = 0;
        if (!all_digits(port) || port.size() > 5 || (number = std::stoul(std::string(port))) < 1 ||
            number > 65535)
            fail(key, "has an invalid PORT: give a number from 1 to 65535");
        broker.port = static_cast<std::uint16_t>(number);
    }
    return broker;
}

}  // namespace

std::optional<Settings> parse_settings(const Lookup& value_of, std::string_view device_id) {
    const std::optional<std::string> address = value_of("mqtt");
    if (!address) return std::nullopt;
    Settings settings{parse_address(*address), {}, {}};
    Broker& broker = settings.broker;

    if (auto ca_file = value_of("mqtt_cafile")) {
        if (!broker.tls) fail("mqtt_cafile", "needs an mqtts:// address");
        if (auto problem = text_problem(*ca_file, 4096)) fail("mqtt_cafile", *problem);
        // The daemon runs from / as a service: a relative path would point somewhere else
        // there than where it was written.
        if (ca_file->front() != '/') fail("mqtt_cafile", "is not an absolute path");
        broker.ca_file = std::move(*ca_file);
    } else if (broker.tls) {
        broker.ca_path = Broker::SYSTEM_CA_PATH;
    }

    if (auto username = value_of("mqtt_username")) {
        if (auto problem = text_problem(*username, MAX_MQTT_STRING))
            fail("mqtt_username", *problem);
        broker.username = std::move(*username);
    }
    if (auto password = value_of("mqtt_password")) {
        Secret secret(std::move(*password));
        // The protocol carries no password without a user name.
        if (!broker.username) fail("mqtt_password", "needs mqtt_username");
        if (secret.empty()) fail("mqtt_password", "is empty");
        // Any characters but NUL: the broker's library takes it as a C string.
        if (secret.reveal().find('\0') != std::string::npos)
            fail("mqtt_password", "contains a NUL character");
        if (secret.reveal().size() > MAX_MQTT_STRING)
            fail("mqtt_password", "is longer than " + std::to_string(MAX_MQTT_STRING) + " bytes");
        broker.password = std::move(secret);
    }

    if (auto client_id = value_of("mqtt_client_id")) {
        if (auto problem = text_problem(*client_id, MAX_CLIENT_ID_BYTES))
            fail("mqtt_client_id", *problem);
        broker.client_id = std::move(*client_id);
    } else {
        broker.client_id = "dustel-" + std::string(device_id);
        if (auto problem = text_problem(broker.client_id, MAX_CLIENT_ID_BYTES))
            fail("mqtt_client_id",
                 "the default dustel-<device_id> " + *problem + "; set mqtt_client_id");
    }

    if (auto topic = value_of("mqtt_topic")) {
        if (auto problem = topic_problem(*topic)) fail("mqtt_topic", *problem);
        settings.topic = std::move(*topic);
    } else {
        settings.topic = "dustel/" + std::string(device_id);
        if (auto problem = topic_problem(settings.topic))
            fail("mqtt_topic", "the default dustel/<device_id> " + *problem + "; set mqtt_topic");
    }

    const std::optional<std::string> discovery = value_of("mqtt_discovery");
    if (!discovery) {
        settings.discovery_prefix = "homeassistant";
    } else if (lower(*discovery) != "off") {
        if (auto problem = topic_problem(*discovery)) fail("mqtt_discovery", *problem);
        settings.discovery_prefix = *discovery;
    }
    return settings;
}

}  // namespace dustel::mqtt
