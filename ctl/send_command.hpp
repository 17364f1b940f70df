#pragma once
// The vacuum's commands from the command line: send one, wait for its acknowledgement, print
// it, disconnect.
#include <asio/awaitable.hpp>
#include <string>

#include "ctl/run_context.hpp"
#include "service/commands.hpp"
#include "tuya/codec/message.hpp"

namespace dustel::ctl {

/// The exit status: 0 once the acknowledgement is printed, 1 when none came in time or the
/// vacuum refused the command. A failed connect is thrown.
asio::awaitable<int> async_send_command(RunContext context, service::ResolvedCommand command);

/// "home", "mode Spot": a command as it was given.
std::string command_words(const service::ResolvedCommand& command);

/// The printed forms of an acknowledged command.
std::string acknowledgement_text(const RunContext& context,
                                 const service::ResolvedCommand& command);
std::string acknowledgement_json(const RunContext& context, const service::ResolvedCommand& command,
                                 const tuya::Message& reply);

}  // namespace dustel::ctl
