#pragma once
// What a report changed. The link keeper asks for the whole state every 30 s and the vacuum
// answers with every data point, changed or not: a front end tells its readers of a report only
// when it changed something.
#include "tuya/codec/json.hpp"

namespace dustel::daemon {

/// Takes the report's data points into `known` (an object of the data points by id) and returns
/// those whose values `known` did not have: all of them for ids it had not seen, none for a
/// report that repeats what it holds.
tuya::Json take_report(tuya::Json& known, const tuya::Json& report);

}  // namespace dustel::daemon
