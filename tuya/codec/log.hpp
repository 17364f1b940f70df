#pragma once
// The protocol client's one logger, "dustel.tuya". Lines go to standard error as
// LEVEL:dustel.tuya:message. Messages are formatted only when their level is enabled.
#include <fmt/core.h>

#include <functional>
#include <string_view>

namespace tuya::log {

enum class Level { debug, info, warning, error, critical };

inline constexpr std::string_view LOGGER_NAME = "dustel.tuya";

/// Sets the level below which lines are dropped (INFO until configured).
void configure(Level level);
/// The level in force, so that whoever changes it for a while can put it back.
Level level();
bool enabled(Level level);
void write(Level level, std::string_view message);

/// Replaces standard error as the destination of whole lines (each ending in "\n"); an empty
/// function restores standard error. For tests.
void set_output(std::function<void(std::string_view line)> output);
/// The destination set_output gave, or an empty function for standard error.
std::function<void(std::string_view line)> output();

template <typename... Args>
void debug(fmt::format_string<Args...> format, Args&&... args) {
    if (enabled(Level::debug))
        write(Level::debug, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void info(fmt::format_string<Args...> format, Args&&... args) {
    if (enabled(Level::info)) write(Level::info, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void warning(fmt::format_string<Args...> format, Args&&... args) {
    if (enabled(Level::warning))
        write(Level::warning, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void error(fmt::format_string<Args...> format, Args&&... args) {
    if (enabled(Level::error))
        write(Level::error, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace tuya::log
