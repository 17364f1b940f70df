#include "daemon/web/battery_history.hpp"

#include "formats/state_json.hpp"
#include "tuya/codec/json.hpp"

namespace dustel::web {

BatteryHistory::BatteryHistory(std::chrono::seconds span, std::chrono::seconds spacing)
    : span_(span), spacing_(std::max(spacing, std::chrono::seconds(1))) {}

void BatteryHistory::forget_before(Clock::time_point time) {
    while (!levels_.empty() && levels_.front().time < time) levels_.pop_front();
}

void BatteryHistory::record(Clock::time_point time, long long level) {
    // A clock set back would leave older entries behind newer ones: start again from here.
    if (!levels_.empty() && time < levels_.back().time) levels_.clear();
    forget_before(time - span_);
    if (levels_.size() >= 2 && time - levels_[levels_.size() - 2].time < spacing_) {
        // Within the spacing of the one before the last: the last is replaced, so that the
        // level at the start of the spell stays and the newest is shown.
        levels_.back() = Level{time, level};
        return;
    }
    levels_.push_back(Level{time, level});
    const auto bound = static_cast<std::size_t>(span_ / spacing_) + 1;
    while (levels_.size() > bound) levels_.pop_front();
}

std::string BatteryHistory::json(Clock::time_point now) const {
    tuya::Json array = tuya::Json::array();
    for (const Level& entry : levels_) {
        if (entry.time < now - span_) continue;
        tuya::Json item = tuya::Json::object();
        item["time"] = formats::utc_timestamp(entry.time);
        item["level"] = entry.level;
        array.push_back(std::move(item));
    }
    return array.dump();
}

}  // namespace dustel::web
