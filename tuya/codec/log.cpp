/*
 * Writes log lines as LEVEL:name:message through one process-wide sink, to standard error or to a
 * function set in its place. The level lives in a spdlog logger beside that sink. write goes
 * through the logger, while write_named tests the same level and hands its line straight to the
 * sink under another name. The sink is built on spdlog's null mutex, so its line buffer and output
 * function count on calls coming one at a time.
 */
#include "tuya/codec/log.hpp"

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "tuya/codec/named_log.hpp"

namespace tuya::log {
namespace {

// trace has no name of its own and is shown as DEBUG.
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
        // Shares the return below the switch, which also covers a value outside the enum.
        case Level::critical:
            break;
    }
    return spdlog::level::critical;
}

// Undoes to_spdlog for each Level, so level() gives back what configure() was given.
Level from_spdlog(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
        case spdlog::level::debug:
            return Level::debug;
        case spdlog::level::info:
            return Level::info;
        case spdlog::level::warn:
            return Level::warning;
        case spdlog::level::err:
            return Level::error;
        default:
            return Level::critical;
    }
}

// spdlog's pattern names levels in lower case; this sink writes the upper-case names whole
// lines need, with one write per line so that interleaved output stays line by line.
class LineSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
  public:
    // The view it receives points into line_, which the next line overwrites; a function that
    // keeps the text must copy it.
    std::function<void(std::string_view)> output;

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        line_.clear();
        line_ += level_name(msg.level);
        line_ += ':';
        line_.append(msg.logger_name.data(), msg.logger_name.size());
        line_ += ':';
        line_.append(msg.payload.data(), msg.payload.size());
        line_ += '\n';
        if (output) {
            output(line_);
        } else {
            // Written by length, so a NUL byte in a message does not cut the line short.
            std::fwrite(line_.data(), 1, line_.size(), stderr);
        }
    }
    void flush_() override { std::fflush(stderr); }

  private:
    std::string line_;
};

struct Logger {
    // Must stay declared before the logger, which is constructed from it. Its concrete type is
    // kept so that the output function can be reached.
    std::shared_ptr<LineSink> sink = std::make_shared<LineSink>();
    spdlog::logger logger{std::string(LOGGER_NAME), sink};
    Logger() { logger.set_level(spdlog::level::info); }
};

Logger& instance() {
    // Built on first use, so logging from another file's static initialisers finds it ready.
    static Logger logger;
    return logger;
}

}  // namespace

void configure(Level level) {
    instance().logger.set_level(to_spdlog(level));
}

Level level() {
    return from_spdlog(instance().logger.level());
}

bool enabled(Level level) {
    return instance().logger.should_log(to_spdlog(level));
}

void write(Level level, std::string_view message) {
    // The message is passed as finished text, not as a format string, so braces in it are written
    // as they stand.
    instance().logger.log(to_spdlog(level), spdlog::string_view_t(message.data(), message.size()));
}

void write_named(std::string_view name, Level level, std::string_view message) {
    // The sink is called directly below, past the logger's own level test, so the test is made
    // here.
    if (!enabled(level)) return;
    const spdlog::details::log_msg line(spdlog::string_view_t(name.data(), name.size()),
                                        to_spdlog(level),
                                        spdlog::string_view_t(message.data(), message.size()));
    instance().sink->log(line);
}

void set_output(std::function<void(std::string_view line)> output) {
    instance().sink->output = std::move(output);
}

std::function<void(std::string_view line)> output() {
    // Returns a copy, which a caller can later hand to set_output to restore it.
    return instance().sink->output;
}

}  // namespace tuya::log
