#pragma once
// A listening socket that never accepts: the kernel completes handshakes until its backlog is
// full, and nothing ever reads.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

namespace dustel::test {

class RawListener {
  public:
    /// `address` as a host-order IPv4 address, e.g. 0x7F000403 for 127.0.4.3.
    RawListener(std::uint32_t address, int backlog) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        address_.sin_family = AF_INET;
        address_.sin_addr.s_addr = htonl(address);
        socklen_t size = sizeof address_;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address_), size) != 0 ||
            ::listen(fd_, backlog) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address_), &size) != 0)
            throw std::runtime_error("cannot listen");
    }
    ~RawListener() { ::close(fd_); }
    RawListener(const RawListener&) = delete;
    RawListener& operator=(const RawListener&) = delete;

    unsigned short port() const { return ntohs(address_.sin_port); }
    const sockaddr_in& address() const { return address_; }

  private:
    int fd_;
    sockaddr_in address_{};
};

}  // namespace dustel::test
