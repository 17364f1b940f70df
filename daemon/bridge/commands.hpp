#pragma once
// What Home Assistant publishes to the bridge's command topics, turned into the vacuum's
// commands: Home Assistant's own words (locate, return_to_base, a fan speed) mapped onto the
// service's command table, and send_command read as the daemon's front ends read a command.
// Anything outside the vacuum's commands and values is refused here, with a reason, so that it
// is never sent.
#include <cstddef>
#include <string_view>
#include <vector>

#include "daemon/backend/command_request.hpp"

namespace dustel::mqtt {

/// The command topics, under the bridge's topic.
enum class CommandTopic { command, fan_speed, send_command };

/// The topic's name under the bridge's topic: "command", "fan_speed/set", "send_command".
std::string_view topic_suffix(CommandTopic topic);

/// The longest payload taken on a command topic; the longest valid one is a few dozen bytes.
inline constexpr std::size_t MAX_COMMAND_BYTES = 256;

daemon::ParsedCommand parse_command(CommandTopic topic, std::string_view payload);

/// What the vacuum entity's command topic takes: Home Assistant's payloads.
std::vector<std::string_view> command_payloads();

/// The values of the command `name`'s argument ("speed": the fan speeds Home Assistant offers).
std::vector<std::string_view> argument_values(std::string_view name);

}  // namespace dustel::mqtt
