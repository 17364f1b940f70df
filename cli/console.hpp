#pragma once
// What the program prints on standard output: its own lines, and replies to its commands with
// the vacuum's data points.
#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "cli/pretty_state.hpp"
#include "tuya/client/device.hpp"

namespace dustel::cli {

/// Writes a line and flushes it, so that a reader on a pipe sees it at once.
void print_line(std::string_view line);
/// Replaces standard output as the destination of lines (each without its newline); an empty
/// function restores it. For tests.
void set_console_output(std::function<void(std::string_view line)> output);

/// The reply callback of the program's commands: the reply, then the device's data points.
asio::awaitable<void> callback(tuya::Message message, std::shared_ptr<tuya::TuyaDevice> device);

}  // namespace dustel::cli
