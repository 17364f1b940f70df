#pragma once
// The MQTT client's and the bridge's logger, "dustel.mqtt": lines LEVEL:dustel.mqtt:message,
// following the protocol client's logger in level and destination, so that one -v and one test
// capture cover both.
#include "tuya/codec/named_log.hpp"

namespace dustel::mqtt {

inline constexpr tuya::log::NamedLogger mqtt_log{"dustel.mqtt"};

}  // namespace dustel::mqtt
