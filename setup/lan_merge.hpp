#pragma once
// The cloud knows each device's key but not where it is on the local network: the devices' own
// announcements give their LAN address and protocol version. The two are joined by device id.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "setup/cloud_device.hpp"
#include "tuya/client/discovery_listener.hpp"

namespace dustel::setup {

/// A device of the cloud's list, and where it was heard on the local network.
struct SetupDevice {
    CloudDevice cloud;
    /// The address it announced (and announced from); nothing when it was not heard.
    std::optional<std::string> ip;
    /// The protocol version it announced, as announced; nothing when it was not heard.
    std::optional<std::string> version;
};

struct LanScan {
    std::chrono::milliseconds window{6'000};
    tuya::DiscoveryOptions discovery{};
};

/// Listens for the devices' announcements for the whole window and returns each device heard
/// once, with its latest announcement. A discovery port that cannot be bound is an
/// std::system_error.
asio::awaitable<std::vector<tuya::Announcement>> async_hear_devices(asio::any_io_executor executor,
                                                                    LanScan scan);

/// The cloud's devices, in the cloud's order, each with its announcement when one was heard.
/// Announcements of devices the cloud does not list are left out.
std::vector<SetupDevice> merge_lan(std::vector<CloudDevice> cloud,
                                   const std::vector<tuya::Announcement>& heard);

}  // namespace dustel::setup
