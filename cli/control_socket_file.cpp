#include "cli/control_socket_file.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "front/socket_path.hpp"

namespace dustel::cli {
namespace {

[[noreturn]] void fail(std::string_view why) {
    throw std::runtime_error(std::string(why));
}

[[noreturn]] void fail_errno(int error) {
    fail(std::strerror(error));
}

// Whether a process accepts connections on the socket at `address`: the file of a dustel that
// was killed stays behind, and nobody listens on it any more.
bool answered(const sockaddr_un& address) {
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe < 0) fail_errno(errno);
    const int result =
        ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int error = errno;
    ::close(probe);
    // A full backlog (EAGAIN) is a listener too busy to take one more, but a listener.
    if (result == 0 || error == EAGAIN) return true;
    if (error == ECONNREFUSED) return false;
    fail_errno(error);
}

void clear_the_place(const std::string& path, const sockaddr_un& address) {
    struct stat existing {};
    if (::lstat(path.c_str(), &existing) != 0) {
        if (errno == ENOENT) return;
        fail_errno(errno);
    }
    if (!S_ISSOCK(existing.st_mode)) fail("something that is not a socket is there");
    if (answered(address)) fail("another dustel answers there");
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) fail_errno(errno);
}

}  // namespace

ControlSocketFile bind_control_socket(const std::string& path, int backlog) {
    sockaddr_un address{};
    try {
        address = front::socket_address(path);
    } catch (const std::invalid_argument& e) {
        fail(e.what());
    }
    clear_the_place(path, address);

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) fail_errno(errno);
    // The file gets its mode when bind makes it: made 0600 from the start, it is never open to
    // others, not even for a moment. The mask is the process's, and nothing else runs meanwhile.
    const mode_t mask = ::umask(0177);
    const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int bind_error = errno;
    ::umask(mask);
    if (bound != 0) {
        ::close(fd);
        fail_errno(bind_error);
    }
    struct stat made {};
    if (::listen(fd, backlog) != 0 || ::lstat(path.c_str(), &made) != 0) {
        const int error = errno;
        ::close(fd);
        ::unlink(path.c_str());
        fail_errno(error);
    }
    return {path, fd, made.st_dev, made.st_ino};
}

void remove_control_socket(const ControlSocketFile& file) {
    struct stat now {};
    if (::lstat(file.path.c_str(), &now) != 0) return;
    if (now.st_dev == file.device && now.st_ino == file.inode) ::unlink(file.path.c_str());
}

}  // namespace dustel::cli
