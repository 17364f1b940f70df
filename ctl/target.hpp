#pragma once
// The vacuum a run talks to: its credentials, from the command line or the credentials file as
// dustel takes them, and the protocol version, port and control socket the file may add.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ctl/invocation.hpp"
#include "program/credentials.hpp"
#include "tuya/codec/version.hpp"

namespace dustel::ctl {

using program::DEFAULT_PORT;
/// The address that asks for the vacuum's own announcement instead.
inline constexpr std::string_view AUTO_ADDRESS = "auto";

struct Target {
    std::string device_id;
    std::string ip;
    std::string local_code;
    tuya::ProtocolVersion version = tuya::VERSION_3_3;
    std::uint16_t port = DEFAULT_PORT;
    /// The credentials file's control_socket, as written; nothing without the key or the file.
    std::optional<std::string> control_socket{};

    /// "abc123 at 192.168.1.20:6668"; never the key.
    std::string where() const;
};

/// The credentials given on the command line when any of the three is given (the file is then
/// not read at all), else those of the credentials file with its version, port and control
/// socket. A missing credential, an unreadable file, or a version or port the program does not
/// know is a usage error naming what is wrong; no error shows the key.
std::variant<Target, Exit> resolve_target(const Invocation& invocation);

}  // namespace dustel::ctl
