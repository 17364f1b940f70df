#pragma once
// The vacuum's data points as the console shows them.
#include <string>

#include "tuya/codec/json.hpp"

namespace dustel::cli {

/// The data points sorted by id, on one line when it fits in 80 columns, else one per line.
std::string pretty_state(const tuya::Json& state);

}  // namespace dustel::cli
