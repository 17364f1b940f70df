#pragma once
// Which device the credentials file is for: the one named with --device, else the one robot
// vacuum among the devices, else the user's choice at a terminal.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "program/exit.hpp"
#include "setup/lan_merge.hpp"
#include "setup/terminal.hpp"

namespace dustel::setup {

/// The index of the device to write among `devices`. `wanted` is --device (empty when not
/// given). Several robot vacuums are listed with `say` and one is asked for with `ask` (empty
/// when there is no terminal: then a usage error lists them). A device that is not there, or
/// no vacuum at all, is an Exit with status 1.
std::variant<std::size_t, program::Exit> choose_device(
    const std::vector<SetupDevice>& devices, const std::string& wanted, const Ask& ask,
    const std::function<void(std::string_view line)>& say);

/// "NAME (ID)", escaped for a terminal.
std::string device_name(const CloudDevice& device);

}  // namespace dustel::setup
