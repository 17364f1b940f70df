#pragma once
// Where dustel's control socket is: the same rule for dustel, which listens there, and for
// dustelctl, which looks there first.
#include <sys/un.h>

#include <optional>
#include <string>
#include <string_view>

namespace dustel::front {

/// The runtime directory the service gets from systemd (RuntimeDirectory=dustel).
inline constexpr std::string_view CONTROL_SOCKET_DIRECTORY = "/run/dustel";

/// `configured` (the credentials file's control_socket) when given, else
/// /run/dustel/<device_id>.sock. The device id must name a file of that directory and nothing
/// else: std::invalid_argument, saying why, when it is empty, starts with '.', or holds anything
/// but ASCII letters, digits, '_', '-' and '.'.
std::string control_socket_path(const std::optional<std::string>& configured,
                                std::string_view device_id);

/// The address of the socket file at `path`; std::invalid_argument when the path is empty, holds
/// a NUL or does not fit the address (107 bytes).
sockaddr_un socket_address(const std::string& path);

}  // namespace dustel::front
