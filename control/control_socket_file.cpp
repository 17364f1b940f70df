#include "control/control_socket_file.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "formats/socket_path.hpp"

namespace dustel::control {
namespace {

// Whether a process accepts connections on the socket at `address`: the file of a dustel that
// was killed stays behind, and nobody listens on it any more. An error when it cannot tell.
std::optional<bool> answered(const sockaddr_un& address, std::string& why) {
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe < 0) {
        why = std::strerror(errno);
        return std::nullopt;
    }
    const int result =
        ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int error = errno;
    ::close(probe);
    // A full backlog (EAGAIN) is a listener too busy to take one more, but a listener.
    if (result == 0 || error == EAGAIN) return true;
    if (error == ECONNREFUSED) return false;
    why = std::strerror(error);
    return std::nullopt;
}

// Makes room at `path`, or says why not.
bool clear_the_place(const std::string& path, const sockaddr_un& address, std::string& why) {
    struct stat existing {};
    if (::lstat(path.c_str(), &existing) != 0) {
        if (errno == ENOENT) return true;
        why = std::strerror(errno);
        return false;
    }
    if (!S_ISSOCK(existing.st_mode)) {
        why = "something that is not a socket is there";
        return false;
    }
    const auto live = answered(address, why);
    if (!live) return false;
    if (*live) {
        why = "another dustel answers there";
        return false;
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        why = std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace

std::optional<bool> control_socket_answers(const std::string& path, std::string& why) {
    sockaddr_un address{};
    try {
        address = formats::socket_address(path);
    } catch (const std::invalid_argument& e) {
        why = e.what();
        return std::nullopt;
    }
    struct stat existing {};
    if (::lstat(path.c_str(), &existing) != 0) {
        if (errno == ENOENT) return false;
        why = std::strerror(errno);
        return std::nullopt;
    }
    return answered(address, why);
}

std::optional<ControlSocketFile> bind_control_socket(const std::string& path, int backlog,
                                                     std::string& why) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty()) {
        why = "the path is empty";
        return std::nullopt;
    }
    if (path.find('\0') != std::string::npos) {
        why = "the path holds a NUL";
        return std::nullopt;
    }
    if (path.size() >= sizeof address.sun_path) {
        why = "the path is longer than " + std::to_string(sizeof address.sun_path - 1) + " bytes";
        return std::nullopt;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    // Whoever may write the directory can take the socket's place, and answer dustelctl in
    // dustel's stead: root's commands would then go to them.
    if (auto open =
            formats::directory_open_to_others(formats::socket_directory(path), ::geteuid())) {
        why = std::move(*open);
        return std::nullopt;
    }
    if (!clear_the_place(path, address, why)) return std::nullopt;

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        why = std::strerror(errno);
        return std::nullopt;
    }
    // The file gets its mode when bind makes it: made 0600 from the start, it is never open to
    // others, not even for a moment. The mask is the process's, and nothing else runs meanwhile.
    const mode_t mask = ::umask(0177);
    const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int bind_error = errno;
    ::umask(mask);
    if (bound != 0) {
        ::close(fd);
        why = std::strerror(bind_error);
        return std::nullopt;
    }
    struct stat made {};
    if (::listen(fd, backlog) != 0 || ::lstat(path.c_str(), &made) != 0) {
        why = std::strerror(errno);
        ::close(fd);
        ::unlink(path.c_str());
        return std::nullopt;
    }
    return ControlSocketFile{path, fd, made.st_dev, made.st_ino};
}

void remove_control_socket(const ControlSocketFile& file) {
    struct stat now {};
    if (::lstat(file.path.c_str(), &now) != 0) return;
    if (now.st_dev == file.device && now.st_ino == file.inode) ::unlink(file.path.c_str());
}

}  // namespace dustel::control
