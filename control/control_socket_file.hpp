#pragma once
// The file of dustel's control socket: a listening Unix socket made readable and writable by
// dustel's user alone, in a directory that only that user and root may write; in place of a file
// left by a dustel that has died, never in place of one that a running dustel answers on; and
// removed at the end only while it is still this run's.
#include <sys/types.h>

#include <optional>
#include <string>

namespace dustel::control {

struct ControlSocketFile {
    std::string path;
    /// A listening socket, non-blocking and closed on exec; the caller owns it.
    int descriptor = -1;
    /// The file as bound, so that the removal can tell it from one made later by someone else.
    dev_t device = 0;
    ino_t inode = 0;
};

/// Binds and listens at `path` with mode 0600; or, when it cannot, nothing and `why` says why
/// (without the path): another dustel answers there, something that is not a socket is there,
/// the directory is missing, closed to dustel or open to other users (see
/// directory_open_to_others), the path does not fit a socket address. No
/// exception: a missing directory is the common case of a run by hand, and a static program's
/// first exception costs a millisecond and a heap table before the vacuum gets its first frame.
std::optional<ControlSocketFile> bind_control_socket(const std::string& path, int backlog,
                                                     std::string& why);

/// Whether a program (a running dustel, or dusteld) accepts connections on the socket at
/// `path`: false for no file, or one that nobody listens on any more; nothing when it cannot
/// tell, and `why` says why.
std::optional<bool> control_socket_answers(const std::string& path, std::string& why);

/// Removes the file, unless another file has taken its place meanwhile.
void remove_control_socket(const ControlSocketFile& file);

}  // namespace dustel::control
