#pragma once
// What Home Assistant publishes to the bridge's command topics, turned into the vacuum's
// commands: one table per topic. Anything outside the vacuum's commands and values is refused
// here, with a reason, so that it is never sent.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/backend/command_request.hpp"

namespace dustel::mqtt {

/// The command topics, under the bridge's topic.
enum class CommandTopic { command, fan_speed, send_command };

/// The topic's name under the bridge's topic: "command", "fan_speed/set", "send_command".
std::string_view topic_suffix(CommandTopic topic);

using daemon::CommandRequest;
using daemon::fan_speeds;
using daemon::ParsedCommand;
using daemon::work_modes;

/// The longest payload taken on a command topic; the longest valid one is a few dozen bytes.
inline constexpr std::size_t MAX_COMMAND_BYTES = 256;

ParsedCommand parse_command(CommandTopic topic, std::string_view payload);

/// What the vacuum entity's command topic takes: Home Assistant's payloads.
std::vector<std::string_view> command_payloads();

}  // namespace dustel::mqtt
