#pragma once
// The vacuum's data points under the model's names, in the order the front ends show them: what
// the vacuum is doing first, then its settings.
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tuya/codec/json.hpp"

namespace dustel::formats {

struct NamedDataPoint {
    std::string_view name;
    std::string_view id;
};

std::span<const NamedDataPoint> named_data_points();

/// The data points of `dps` that have a name, under it, in the order above; values as reported.
tuya::Json named_state(const tuya::Json& dps);

/// Every data point of `dps` as a label and the text of its value: the named ones in the order
/// above, then the others under their ids, in the order reported.
std::vector<std::pair<std::string, std::string>> labelled_values(const tuya::Json& dps);

}  // namespace dustel::formats
