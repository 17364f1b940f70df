/*
 * Converts one page of the cloud's JSON list into CloudDevice values, treating a missing id as an
 * error and other missing fields as empty.
 */
#include "setup/cloud_device.hpp"

#include <stdexcept>

namespace dustel::setup {
namespace {

// A value of another type counts as missing: the number 12 gives "", not "12".
std::string text(const tuya::Json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : "";
}

bool flag(const tuya::Json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_boolean() && found->get<bool>();
}

}  // namespace

std::vector<CloudDevice> devices_of(const tuya::Json& list) {
    if (!list.is_array()) throw std::invalid_argument("the device list is not a list");
    std::vector<CloudDevice> devices;
    devices.reserve(list.size());
    for (const auto& entry : list) {
        // One bad entry fails the whole page, and an empty id is as bad as none: async_devices
        // tells devices apart by it.
        if (!entry.is_object() || text(entry, "id").empty())
            throw std::invalid_argument("a device in the list has no id");
        // Filled by position, so the order here must follow the fields of CloudDevice.
        devices.push_back({text(entry, "id"), text(entry, "name"), text(entry, "local_key"),
                           text(entry, "category"), text(entry, "product_id"),
                           text(entry, "product_name"), flag(entry, "online"), flag(entry, "sub")});
    }
    return devices;
}

}  // namespace dustel::setup
