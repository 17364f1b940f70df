/*
 * Gathers what the devices announce on the local network and joins it to the cloud's list. The
 * listening is a coroutine that owns its listener until the window closes; the merge does no I/O
 * and takes the finished vector.
 */
#include "setup/lan_merge.hpp"

#include <algorithm>

namespace dustel::setup {

asio::awaitable<std::vector<tuya::Announcement>> async_hear_devices(asio::any_io_executor executor,
                                                                    LanScan scan) {
    tuya::DiscoveryListener listener(std::move(executor), std::move(scan.discovery));
    co_return co_await listener.async_listen(scan.window);
}

std::vector<SetupDevice> merge_lan(std::vector<CloudDevice> cloud,
                                   const std::vector<tuya::Announcement>& heard) {
    std::vector<SetupDevice> devices;
    devices.reserve(cloud.size());
    for (auto& device : cloud) {
        // The device is moved from before the search, so its id must be read through
        // `merged.cloud`; `device.id` may already be empty here.
        SetupDevice merged{std::move(device), std::nullopt, std::nullopt};
        // The listener keeps one announcement per id, the latest.
        const auto found = std::find_if(heard.begin(), heard.end(),
                                        [&](const auto& one) { return one.id == merged.cloud.id; });
        if (found != heard.end()) {
            merged.ip = found->ip;
            merged.version = found->version;
        }
        devices.push_back(std::move(merged));
    }
    return devices;
}

}  // namespace dustel::setup
