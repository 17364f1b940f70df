#pragma once
// A network of its own for a test process: a new network namespace with only the loopback
// interface, up. Discovery binds the fixed ports 6666, 6667 and 7000 on every address and
// broadcasts its probe; in here neither meets another test nor leaves the machine. Needs root
// (CAP_SYS_ADMIN), as CI has; call it in a forked child, a death test's say.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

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

/// Runs `body` in this forked child (a death test's) alone in a new network namespace, and ends
/// the child: status 0 when every check of `body` held. What failed is written to standard
/// error, which the death test shows when the status says something did:
/// EXPECT_EXIT(alone([] { ... }), ::testing::ExitedWithCode(0), "").
[[noreturn]] inline void alone(const std::function<void()>& body) {
    if (!enter_own_network_namespace()) {
        std::fputs("cannot enter a network namespace of its own\n", stderr);
        std::_Exit(3);
    }
    ::testing::TestPartResultArray results;
    {
        const ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        body();
    }
    bool failed = false;
    for (int i = 0; i < results.size(); ++i) {
        const auto& result = results.GetTestPartResult(i);
        if (!result.failed()) continue;
        failed = true;
        std::fprintf(stderr, "%s:%d: %s\n", result.file_name() ? result.file_name() : "?",
                     result.line_number(), result.message());
    }
    std::fflush(stderr);
    std::_Exit(failed ? 1 : 0);
}

}  // namespace dustel::test
