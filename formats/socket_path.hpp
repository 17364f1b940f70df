#pragma once
// Where dustel's control socket is, and whether that place is safe: the same rules for dustel,
// which listens there, and for dustelctl, which looks there first.
#include <sys/types.h>
#include <sys/un.h>

#include <optional>
#include <string>
#include <string_view>

namespace dustel::formats {

/// The runtime directory the service gets from systemd (RuntimeDirectory=dustel).
inline constexpr std::string_view CONTROL_SOCKET_DIRECTORY = "/run/dustel";

/// `configured` (the credentials file's control_socket) when given, else
/// <directory>/<device_id>.sock. The device id must name a file of that directory and nothing
/// else: std::invalid_argument, saying why, when it is empty, starts with '.', or holds anything
/// but ASCII letters, digits, '_', '-' and '.'.
std::string control_socket_path(const std::optional<std::string>& configured,
                                std::string_view device_id,
                                std::string_view directory = CONTROL_SOCKET_DIRECTORY);

/// The directory of the socket file at `path`: "." for a bare name.
std::string socket_directory(const std::string& path);

/// Why a file in `directory` could be replaced by a user other than `trusted` and root: the
/// directory belongs to another user (who can always give themselves the right to write it), or
/// its group or other users may write it. A sticky directory is no exception: while the file is
/// missing (dustel not running yet, or restarting), anyone who may write there can make it first.
/// The error of stat() when the directory cannot be looked at; nothing when it is safe.
std::optional<std::string> directory_open_to_others(const std::string& directory, uid_t trusted);

/// The address of the socket file at `path`; std::invalid_argument when the path is empty, holds
/// a NUL or does not fit the address (107 bytes).
sockaddr_un socket_address(const std::string& path);

}  // namespace dustel::formats
