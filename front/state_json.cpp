/*
 * Builds the status and report objects as compact JSON, without connection fields, and formats
 * time points as UTC text. Both builders write the data points as reported and again through
 * named_state, each made writable first.
 */
#include "front/state_json.hpp"

#include <fmt/core.h>

#include <ctime>

#include "front/named_state.hpp"
#include "front/value_text.hpp"
#include "tuya/codec/json_writer.hpp"

namespace dustel::front {

std::string status_json(std::string_view device_id, std::string_view ip, std::string_view version,
                        const tuya::Json& dps) {
    tuya::Json object = tuya::Json::object();
    object["id"] = device_id;
    object["ip"] = ip;
    object["version"] = version;
    object["dps"] = json_writable(dps);
    // The names are looked up in the untouched dps; only the result has its byte strings replaced.
    object["state"] = json_writable(named_state(dps));
    return tuya::compact_json(object);
}

std::string report_json(const std::string& timestamp, const tuya::Json& dps) {
    tuya::Json object = tuya::Json::object();
    object["time"] = timestamp;
    object["dps"] = json_writable(dps);
    object["state"] = json_writable(named_state(dps));
    return tuya::compact_json(object);
}

std::string utc_timestamp(std::chrono::system_clock::time_point time) {
    const auto since_epoch =
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch());
    // Whole seconds go to gmtime_r and the rest is printed separately: 61250 ms gives 61 and 250,
    // so the text ends in 00:01:01.250Z.
    const std::time_t seconds = static_cast<std::time_t>(since_epoch.count() / 1000);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    // tm counts years from 1900 and months from 0, hence the two additions.
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.tm_year + 1900,
                       utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                       since_epoch.count() % 1000);
}

}  // namespace dustel::front
