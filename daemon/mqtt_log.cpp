/*
 * Turns a level and a finished message into one LEVEL:name:message line. write() maps the level to
 * spdlog's and logs through a single logger built on first use; its LineSink assembles the line
 * and gives it to tuya::log::output(), or to stderr when that is empty. No level is filtered out
 * on this path.
 */
#include "daemon/mqtt_log.hpp"

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <cstdio>
#include <memory>
#include <string>

namespace dustel::mqtt::log {
namespace {

std::string_view level_name(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
        case spdlog::level::debug:
            return "DEBUG";
        case spdlog::level::info:
            return "INFO";
        case spdlog::level::warn:
            return "WARNING";
        case spdlog::level::err:
            return "ERROR";
        default:
            return "CRITICAL";
    }
}

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::debug:
            return spdlog::level::debug;
        case Level::info:
            return spdlog::level::info;
        case Level::warning:
            return spdlog::level::warn;
        case Level::error:
            return spdlog::level::err;
        case Level::critical:
            // Leaves the switch for the final return, so a value outside the enum also becomes
            // critical.
            break;
    }
    return spdlog::level::critical;
}

// Whole lines to wherever the protocol client's lines go, one write per line.
class LineSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        line_.clear();
        line_ += level_name(msg.level);
        line_ += ':';
        line_.append(msg.logger_name.data(), msg.logger_name.size());
        line_ += ':';
        line_.append(msg.payload.data(), msg.payload.size());
        line_ += '\n';
        // Fetched anew for each line, so a changed output applies from the next one.
        if (const auto output = tuya::log::output()) {
            output(line_);
        } else {
            std::fwrite(line_.data(), 1, line_.size(), stderr);
        }
    }
    void flush_() override { std::fflush(stderr); }

  private:
    // Reused between lines to keep its capacity; null_mutex does no locking, so logging must stay
    // on one thread.
    std::string line_;
};

spdlog::logger& logger() {
    // The level is checked before formatting (enabled()), against the protocol logger's.
    static spdlog::logger instance = [] {
        spdlog::logger made(std::string(LOGGER_NAME), std::make_shared<LineSink>());
        // A new spdlog logger starts at info, which would drop debug lines before the sink.
        made.set_level(spdlog::level::trace);
        return made;
    }();
    return instance;
}

}  // namespace

void write(Level level, std::string_view message) {
    // This overload takes finished text: a {} in the message is printed as it stands.
    logger().log(to_spdlog(level), spdlog::string_view_t(message.data(), message.size()));
}

}  // namespace dustel::mqtt::log
