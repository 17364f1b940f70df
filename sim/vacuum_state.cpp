/*
 * Keeps the simulated data points in one JSON object and moves them on by two deadlines, the next
 * battery step and the arrival at the dock. The caller passes in the time, so nothing here reads a
 * clock. Both apply_set() and advance() clear the list of changed ids, let the helpers edit the
 * data points and record what they touch, and return the recorded ids with their values. A
 * deadline of time_point::max() means none is pending, and resume_battery() relies on that.
 */
#include "sim/vacuum_state.hpp"

#include <algorithm>

namespace dustel::sim {
namespace {

constexpr std::string_view RUNNING = "Running";
constexpr std::string_view CHARGING = "Charging";
constexpr std::string_view STAND_BY = "standby";
constexpr std::string_view RECHARGE = "Recharge";

}  // namespace

VacuumState::VacuumState(VacuumTiming timing, Clock::time_point now)
    : timing_(timing), dps_(tuya::Json::object()) {
    dps_[POWER] = true;
    dps_[PLAY_PAUSE] = false;
    dps_[DIRECTION] = "forward";
    dps_[WORK_MODE] = "auto";
    dps_[WORK_STATUS] = CHARGING;
    dps_[GO_HOME] = false;
    dps_[CLEAN_SPEED] = "Standard";
    dps_[FIND_ROBOT] = false;
    dps_[BATTERY_LEVEL] = 100;
    dps_[ERROR_CODE] = "no_error";
    resume_battery(now);
}

tuya::Json VacuumState::apply_set(const tuya::Json& set, Clock::time_point now) {
    changed_.clear();
    if (!set.is_object()) return tuya::Json::object();
    for (const auto& [id, value] : set.items()) {
        // A set value is reported back even when it equals the old one, as devices echo sets.
        dps_[id] = value;
        mark_changed(id);
        if (id == WORK_MODE) {
            start_cleaning();
        } else if (id == PLAY_PAUSE && value.is_boolean()) {
            if (value.get<bool>()) {
                start_cleaning();
            } else {
                stand_by();
            }
        } else if (id == GO_HOME && value.is_boolean()) {
            if (value.get<bool>()) {
                head_home(now);
            } else if (status_is(RECHARGE)) {
                stand_by();
            }
        }
    }
    resume_battery(now);
    return changes_in_order();
}

tuya::Json VacuumState::advance(Clock::time_point now) {
    changed_.clear();
    for (;;) {
        // Events run in time order, the arrival first on a tie, and each follow-up counts from its
        // event's own time, so a late call catches up. With the default timing, a trip home begun
        // at 0 s with 50 percent and advanced to 60 s arrives at 15 s, charges at 35 s and 55 s,
        // and reports 52 percent with the next step due at 75 s.
        if (arrival_ <= now && arrival_ <= next_battery_step_) {
            const auto arrived = arrival_;
            arrival_ = Clock::time_point::max();
            // assign() can replace the status without cancelling the trip, so an arrival counts
            // only while the vacuum is still on its way.
            if (status_is(RECHARGE)) update(WORK_STATUS, CHARGING);
            resume_battery(arrived);
        } else if (next_battery_step_ <= now) {
            const auto step = next_battery_step_;
            // Must be cleared first, as resume_battery() leaves a pending step alone.
            next_battery_step_ = Clock::time_point::max();
            const auto level = battery();
            if (status_is(RUNNING) && level && *level > 0) {
                update(BATTERY_LEVEL, *level - 1);
            } else if (status_is(CHARGING) && level && *level < 100) {
                update(BATTERY_LEVEL, *level + 1);
            }
            resume_battery(step);
        } else {
            break;
        }
    }
    return changes_in_order();
}

void VacuumState::assign(const tuya::Json& values, Clock::time_point now) {
    if (!values.is_object()) return;
    for (const auto& [id, value] : values.items()) dps_[id] = value;
    resume_battery(now);
}

VacuumState::Clock::time_point VacuumState::next_change() const {
    return std::min(next_battery_step_, arrival_);
}

void VacuumState::start_cleaning() {
    // Setting a mode during a clean must not postpone the pending battery step, so only a change
    // of status resets the deadlines.
    if (!status_is(RUNNING)) {
        update(WORK_STATUS, RUNNING);
        // The drain starts afresh with each clean.
        next_battery_step_ = Clock::time_point::max();
        arrival_ = Clock::time_point::max();
    }
    update(PLAY_PAUSE, true);
    update(GO_HOME, false);
}

void VacuumState::stand_by() {
    update(WORK_STATUS, STAND_BY);
    update(PLAY_PAUSE, false);
    update(GO_HOME, false);
    next_battery_step_ = Clock::time_point::max();
    arrival_ = Clock::time_point::max();
}

void VacuumState::head_home(Clock::time_point now) {
    // A vacuum already on its dock stays there.
    if (status_is(CHARGING)) return;
    update(WORK_STATUS, RECHARGE);
    next_battery_step_ = Clock::time_point::max();
    arrival_ = now + timing_.recharge_duration;
}

void VacuumState::resume_battery(Clock::time_point from) {
    if (next_battery_step_ != Clock::time_point::max()) return;
    const auto level = battery();
    if (!level) return;
    if (status_is(RUNNING) && *level > 0) {
        next_battery_step_ = from + timing_.drain_interval;
    } else if (status_is(CHARGING) && *level < 100) {
        next_battery_step_ = from + timing_.charge_interval;
    }
}

void VacuumState::update(const std::string& id, tuya::Json value) {
    auto& current = dps_[id];
    if (current == value) return;
    current = std::move(value);
    mark_changed(id);
}

void VacuumState::mark_changed(const std::string& id) {
    if (std::find(changed_.begin(), changed_.end(), id) == changed_.end()) changed_.push_back(id);
}

// Sets can store any JSON type here, so a missing or non-string status matches nothing instead of
// throwing.
bool VacuumState::status_is(std::string_view status) const {
    const auto it = dps_.find(WORK_STATUS);
    return it != dps_.end() && it->is_string() && it->get_ref<const std::string&>() == status;
}

std::optional<std::int64_t> VacuumState::battery() const {
    const auto it = dps_.find(BATTERY_LEVEL);
    if (it == dps_.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<std::int64_t>();
}

tuya::Json VacuumState::changes_in_order() const {
    tuya::Json changes = tuya::Json::object();
    // Walking the data points rather than the change list gives the vacuum's order, and an id
    // changed several times appears once with its last value.
    for (const auto& [id, value] : dps_.items()) {
        if (std::find(changed_.begin(), changed_.end(), id) != changed_.end()) changes[id] = value;
    }
    return changes;
}

}  // namespace dustel::sim
