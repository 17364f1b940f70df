#pragma once
// --list: the devices as a table for people, or as JSON lines for scripts. The local keys are
// in the JSON, and in the table only when asked for.
#include <string>
#include <vector>

#include "setup/lan_merge.hpp"

namespace dustel::setup {

/// A header and a row per device, columns as wide as their widest cell: name, id, category,
/// product, online, LAN address, version, and the key with `show_keys`. Text from the cloud or
/// the network is shown with control characters escaped.
std::vector<std::string> device_table(const std::vector<SetupDevice>& devices, bool show_keys);

/// One object: id, name, category, product_name, local_key, online, ip and version (null when
/// not heard), in printable ASCII.
std::string device_json(const SetupDevice& device);

}  // namespace dustel::setup
