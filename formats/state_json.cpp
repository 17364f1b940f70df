/*
 * Builds one JSON object for a status or a report and converts between time points and UTC text.
 * Both builders write the data points twice, as reported and through named_state, pass each form
 * through json_writable before compact_json, and share add_link for the optional connection
 * fields. add_link formats its time with utc_timestamp, whose form parse_utc_timestamp reads back.
 */
#include "formats/state_json.hpp"

#include <fmt/core.h>

#include <ctime>

#include "formats/named_state.hpp"
#include "formats/value_text.hpp"
#include "tuya/codec/json_writer.hpp"

namespace dustel::formats {
namespace {

void add_link(tuya::Json& object, const std::optional<LinkState>& link) {
    if (!link) return;
    object["connected"] = link->connected;
    // Both branches are made Json because the conditional operator needs one common type. Before
    // the first frame the key is still written, holding null.
    object["last_heard"] =
        link->last_heard ? tuya::Json(utc_timestamp(*link->last_heard)) : tuya::Json(nullptr);
}

// The value of `count` decimal digits at `at`, or -1.
int digits(std::string_view text, std::size_t at, std::size_t count) {
    if (at + count > text.size()) return -1;
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        // Signs and spaces are refused too, so a result of -1 can only mean failure.
        if (text[i] < '0' || text[i] > '9') return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

}  // namespace

std::string status_json(std::string_view device_id, std::string_view ip, std::string_view version,
                        const tuya::Json& dps, const std::optional<LinkState>& link) {
    tuya::Json object = tuya::Json::object();
    object["id"] = device_id;
    object["ip"] = ip;
    object["version"] = version;
    add_link(object, link);
    object["dps"] = json_writable(dps);
    // named_state gets the original dps, so it sees byte strings before json_writable turns them
    // into text.
    object["state"] = json_writable(named_state(dps));
    return tuya::compact_json(object);
}

std::string report_json(const std::string& timestamp, const tuya::Json& dps,
                        const std::optional<LinkState>& link) {
    tuya::Json object = tuya::Json::object();
    object["time"] = timestamp;
    add_link(object, link);
    object["dps"] = json_writable(dps);
    object["state"] = json_writable(named_state(dps));
    return tuya::compact_json(object);
}

std::string utc_timestamp(std::chrono::system_clock::time_point time) {
    const auto since_epoch =
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch());
    // 1500 ms gives second 1 here, and the remainder 500 is printed below as .500.
    const std::time_t seconds = static_cast<std::time_t>(since_epoch.count() / 1000);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.tm_year + 1900,
                       utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                       since_epoch.count() % 1000);
}

std::optional<std::chrono::system_clock::time_point> parse_utc_timestamp(std::string_view text) {
    using namespace std::chrono;
    // 2026-12-16T08:11:43Z, or with .123 before the Z
    const std::size_t size = text.size();
    // The size is tested first, since the fixed positions after it are read without a bounds
    // check.
    if ((size != 20 && size != 24) || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
        text[13] != ':' || text[16] != ':' || text.back() != 'Z')
        return std::nullopt;
    const int y = digits(text, 0, 4), mo = digits(text, 5, 2), d = digits(text, 8, 2);
    const int h = digits(text, 11, 2), mi = digits(text, 14, 2), s = digits(text, 17, 2);
    int ms = 0;
    // A text of 20 characters skips this test and keeps ms at 0.
    if (size == 24 && (text[19] != '.' || (ms = digits(text, 20, 3)) < 0)) return std::nullopt;
    // Second 60 is refused, so a leap second does not parse.
    if (y < 0 || mo < 0 || d < 0 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59)
        return std::nullopt;
    const year_month_day date{year(y), month(static_cast<unsigned>(mo)),
                              day(static_cast<unsigned>(d))};
    // Digits in range can still name no real day: 2026-02-30 gets this far and is refused here.
    if (!date.ok()) return std::nullopt;
    return sys_days(date) + hours(h) + minutes(mi) + seconds(s) + milliseconds(ms);
}

}  // namespace dustel::formats
