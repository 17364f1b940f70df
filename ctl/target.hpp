#pragma once
// The vacuum a run talks to: its credentials, from the command line or the credentials file as
// dustel takes them, and the protocol version, port and control socket the file may add.
#include <variant>

#include "ctl/invocation.hpp"
#include "program/target.hpp"

namespace dustel::ctl {

/// The credentials given on the command line when any of the three is given (the file is then
/// not read at all), else those of the credentials file with its version, port and control
/// socket. A missing credential, an unreadable file, or a version or port the program does not
/// know is a usage error naming what is wrong; no error shows the key.
std::variant<program::Target, program::Exit> resolve_target(const Invocation& invocation);

}  // namespace dustel::ctl
