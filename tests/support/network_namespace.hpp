#pragma once
// A network of its own for a test process: a new network namespace with only the loopback
// interface, up. Discovery binds the fixed ports 6666, 6667 and 7000 on every address and
// broadcasts its probe; in here neither meets another test nor leaves the machine. Needs root
// (CAP_SYS_ADMIN), as CI has; call it in a forked child, a death test's say.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace dustel::test {

inline bool can_make_network_namespaces() {
    return ::geteuid() == 0;
}

/// True once this process is alone in a new network namespace with loopback up.
inline bool enter_own_network_namespace() {
    if (::unshare(CLONE_NEWNET) != 0) return false;
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
    return up;
}

}  // namespace dustel::test
