#pragma once
// The MQTT client's logger, "dustel.mqtt": lines LEVEL:dustel.mqtt:message. It follows the
// protocol client's logger in level and destination (tuya/codec/log.hpp), so that one -v and one
// test capture cover both.
#include <fmt/core.h>

#include <string_view>

#include "tuya/codec/log.hpp"

namespace dustel::mqtt::log {

inline constexpr std::string_view LOGGER_NAME = "dustel.mqtt";

using tuya::log::enabled;
using tuya::log::Level;

void write(Level level, std::string_view message);

template <typename... Args>
void debug(fmt::format_string<Args...> format, Args&&... args) {
    if (enabled(Level::debug))
        dustel::mqtt::log::write(Level::debug, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void info(fmt::format_string<Args...> format, Args&&... args) {
    if (enabled(Level::info))
        dustel::mqtt::log::write(Level::info, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void warning(fmt::format_string<Args...> format, Args&&... args) {
    if (enabled(Level::warning))
        dustel::mqtt::log::write(Level::warning, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void error(fmt::format_string<Args...> format, Args&&... args) {
    if (enabled(Level::error))
        dustel::mqtt::log::write(Level::error, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace dustel::mqtt::log
