/*
 * Merges a report into the known data points and collects what was new or different.
 */
#include "daemon/backend/report_changes.hpp"

namespace dustel::daemon {

tuya::Json take_report(tuya::Json& known, const tuya::Json& report) {
    tuya::Json changed = tuya::Json::object();
    if (!known.is_object()) known = tuya::Json::object();
    if (!report.is_object()) return changed;
    // Ids the report leaves out keep their known values: {"1":5,"2":7} given {"2":8} becomes
    // {"1":5,"2":8} and returns {"2":8}.
    for (const auto& [id, value] : report.items()) {
        const auto found = known.find(id);
        if (found != known.end() && *found == value) continue;
        known[id] = value;
        changed[id] = value;
    }
    return changed;
}

}  // namespace dustel::daemon
