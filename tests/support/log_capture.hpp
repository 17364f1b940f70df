#pragma once
// The protocol client's log lines, collected while a capture lives. The level and the
// destination in force before it come back when it ends, so that a capture in one test leaves
// the logger as the next test expects it, nested captures included.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tuya/codec/log.hpp"

namespace dustel::test {

class LogCapture {
  public:
    /// Collects every line at `level` and above (DEBUG unless told otherwise).
    explicit LogCapture(tuya::log::Level level = tuya::log::Level::debug)
        : previous_level_(tuya::log::level()), previous_output_(tuya::log::output()) {
        tuya::log::configure(level);
        tuya::log::set_output([this](std::string_view line) { lines.emplace_back(line); });
    }
    ~LogCapture() {
        tuya::log::set_output(std::move(previous_output_));
        tuya::log::configure(previous_level_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    /// How many lines are exactly `line` (ending in "\n").
    std::size_t count(std::string_view line) const {
        std::size_t n = 0;
        for (const auto& l : lines)
            if (l == line) ++n;
        return n;
    }
    /// How many lines start with `prefix`.
    std::size_t count_prefix(std::string_view prefix) const {
        std::size_t n = 0;
        for (const auto& l : lines)
            if (l.starts_with(prefix)) ++n;
        return n;
    }

    std::vector<std::string> lines;

  private:
    tuya::log::Level previous_level_;
    std::function<void(std::string_view)> previous_output_;
};

}  // namespace dustel::test
