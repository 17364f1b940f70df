#pragma once
// Lines under another logger's name ("dustel.mqtt") through the protocol client's logger: the
// same level, the same line form and the same destination, so that one -v and one test capture
// cover every logger of a program.
#include <fmt/core.h>

#include <string_view>
#include <utility>

#include "tuya/codec/log.hpp"

namespace tuya::log {

/// Writes LEVEL:NAME:message when `level` is enabled.
void write_named(std::string_view name, Level level, std::string_view message);

/// One part's logger: `constexpr NamedLogger daemon_log{"dustel.daemon"};`, then
/// `daemon_log.info("Stopping on signal {}", number)`. Formats only what is written.
class NamedLogger {
  public:
    constexpr explicit NamedLogger(std::string_view name) : name_(name) {}

    std::string_view name() const { return name_; }

    template <typename... Args>
    void log(Level level, fmt::format_string<Args...> format, Args&&... args) const {
        if (enabled(level))
            write_named(name_, level, fmt::format(format, std::forward<Args>(args)...));
    }
    template <typename... Args>
    void debug(fmt::format_string<Args...> format, Args&&... args) const {
        log(Level::debug, format, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void info(fmt::format_string<Args...> format, Args&&... args) const {
        log(Level::info, format, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void warning(fmt::format_string<Args...> format, Args&&... args) const {
        log(Level::warning, format, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void error(fmt::format_string<Args...> format, Args&&... args) const {
        log(Level::error, format, std::forward<Args>(args)...);
    }

  private:
    std::string_view name_;
};

}  // namespace tuya::log
