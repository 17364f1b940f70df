#pragma once
// Listening for devices' announcements on the event loop, for a window of time at a time.
// At the start of each window, and every few seconds in it, it also broadcasts the probe that
// makes 3.5 devices announce themselves.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tuya/codec/discovery.hpp"

namespace tuya {

struct DiscoveryOptions {
    /// Where the ports are bound: every interface, where broadcasts arrive. Tests bind loopback.
    std::string address = "0.0.0.0";
    std::vector<std::uint16_t> ports = {DISCOVERY_PORT_PLAIN, DISCOVERY_PORT_ENCRYPTED,
                                        DISCOVERY_PORT_3_5};
    /// Where the probe goes; empty for no probe.
    std::string probe_address = "255.255.255.255";
    std::uint16_t probe_port = DISCOVERY_PORT_3_5;
    std::chrono::milliseconds probe_interval{2'000};
    /// The most devices one window keeps: a network full of senders cannot grow it further.
    std::size_t max_devices = 256;
};

class DiscoveryListener {
  public:
    DiscoveryListener(asio::any_io_executor executor, DiscoveryOptions options = {});

    /// Listens for `window` and returns every device heard, once each with its latest
    /// announcement, in the order they were first heard. An announcement counts only when the
    /// address it gives is the one it came from. `found` is called the first time each
    /// one is heard; when `enough` holds for one, the window ends there. A port that cannot be
    /// bound is an std::system_error; nothing a datagram holds ends the window.
    asio::awaitable<std::vector<Announcement>> async_listen(
        std::chrono::milliseconds window, std::function<void(const Announcement&)> found = {},
        std::function<bool(const Announcement&)> enough = {});

    /// Datagrams that were neither an announcement nor a probe, since construction.
    std::size_t undecodable() const { return *undecodable_; }
    /// Announcements dropped, since construction, because the address they give is not the
    /// dotted IPv4 address they were sent from.
    std::size_t misaddressed() const { return *misaddressed_; }

  private:
    asio::any_io_executor executor_;
    DiscoveryOptions options_;
    std::shared_ptr<std::size_t> undecodable_ = std::make_shared<std::size_t>(0);
    std::shared_ptr<std::size_t> misaddressed_ = std::make_shared<std::size_t>(0);
};

/// Listens for up to `window` for the announcement of the device `device_id` and returns it as
/// soon as it is heard; nothing when it is not heard in time.
asio::awaitable<std::optional<Announcement>> async_find_device(asio::any_io_executor executor,
                                                               std::string device_id,
                                                               std::chrono::milliseconds window,
                                                               DiscoveryOptions options = {});

}  // namespace tuya
