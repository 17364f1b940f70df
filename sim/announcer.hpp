#pragma once
// The device's announcements: a UDP datagram naming its id, address and version, sent to the
// network every interval, and at once to a 3.5 client's probe.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "sim/sim_log.hpp"
#include "tuya/codec/version.hpp"

namespace dustel::sim {

struct AnnouncerOptions {
    std::string device_id;
    /// The address the device listens on, which the announcement gives.
    std::string address;
    tuya::ProtocolVersion version = tuya::VERSION_3_3;
    /// An IPv4 address; port 0 is the version's own (6666 for 3.1, 7000 for 3.5, else 6667).
    std::string broadcast_address;
    std::uint16_t broadcast_port = 0;
    std::chrono::milliseconds interval{5'000};
    /// 3.5: where probes are answered, on the device's address; 0 answers none.
    std::uint16_t probe_port = 7000;
};

class Announcer : public std::enable_shared_from_this<Announcer> {
  public:
    Announcer(asio::any_io_executor executor, AnnouncerOptions options, SimLog log);

    /// Starts announcing from `address` (the device's own); fails with std::invalid_argument
    /// for a broadcast address that is not IPv4, std::system_error when it cannot take the
    /// probe port.
    void start(const asio::ip::address& address);
    void stop();

  private:
    void announce();
    /// A datagram on the probe port: a probe is answered with an announcement at once.
    void answer(std::string_view datagram, const asio::ip::udp::endpoint& sender);
    asio::awaitable<void> announce_loop();
    asio::awaitable<void> probe_loop();

    asio::any_io_executor executor_;
    AnnouncerOptions options_;
    SimLog log_;
    asio::steady_timer timer_;
    // The socket 3.5 probes arrive on.
    asio::ip::udp::socket probes_;
    asio::ip::udp::endpoint announce_to_;
    // The address a device announces from is the one its announcement gives, which clients
    // check; the kernel would pick another loopback address for a socket left unbound.
    asio::ip::address_v4 announce_from_;
    bool running_ = false;
};

}  // namespace dustel::sim
