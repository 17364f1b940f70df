#pragma once
// A device as the cloud lists it for the linked app accounts, with what the setup needs of it.
#include <string>
#include <vector>

#include "tuya/codec/json.hpp"

namespace dustel::setup {

/// The category of robot vacuums.
inline constexpr std::string_view VACUUM_CATEGORY = "sd";

struct CloudDevice {
    std::string id;
    std::string name;
    /// Empty for a device the cloud gives no key for (some sub-devices behind a gateway).
    std::string local_key;
    std::string category;
    std::string product_id;
    std::string product_name;
    bool online = false;
    /// A sub-device, reached through a gateway rather than on its own.
    bool sub = false;
};

/// The devices of one page of the cloud's list (its "devices" array). Fields missing or of
/// another type are empty (false); an entry that is no object or has no text "id" is an
/// std::invalid_argument.
std::vector<CloudDevice> devices_of(const tuya::Json& list);

}  // namespace dustel::setup
