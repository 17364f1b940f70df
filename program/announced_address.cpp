/*
 * Waits for one device's announcement on the local network and writes what it says over the
 * caller's address and, where usable, protocol version.
 */
#include "program/announced_address.hpp"

#include <asio/this_coro.hpp>
#include <optional>

#include "tuya/client/discovery_listener.hpp"

namespace dustel::program {
namespace {

// Built apart: GCC 12 cannot build the default argument's initializer list inside a coroutine.
tuya::DiscoveryOptions discovery_options() {
    return {};
}

}  // namespace

// The coroutine holds its references across the wait, so device_id, ip and version must outlive
// it.
asio::awaitable<bool> async_adopt_announcement(const std::string& device_id,
                                               std::chrono::milliseconds window, std::string& ip,
                                               tuya::ProtocolVersion& version) {
    const std::optional<tuya::Announcement> found = co_await tuya::async_find_device(
        co_await asio::this_coro::executor, device_id, window, discovery_options());
    if (!found) co_return false;
    ip = found->ip;
    // An announced version that parse_supported_version turns down leaves version as it was,
    // though ip has been replaced and the result is still true.
    if (const auto announced = tuya::parse_supported_version(found->version)) version = *announced;
    co_return true;
}

}  // namespace dustel::program
