/*
 * Looks data points up by id in one fixed table and gives them out under their names. Both
 * conversions walk the table rather than the input, so the table sets the order and a data point
 * that was not reported is left out. labelled_values then makes a second pass over the input for
 * the ids the table lacks.
 */
#include "formats/named_state.hpp"

#include <algorithm>

#include "dustel/dustel.hpp"
#include "formats/value_text.hpp"

namespace dustel::formats {
namespace {

const NamedDataPoint NAMED[] = {
    {"work_status", Dustel::WORK_STATUS}, {"battery_level", Dustel::BATTERY_LEVEL},
    {"work_mode", Dustel::WORK_MODE},     {"clean_speed", Dustel::CLEAN_SPEED},
    {"error_code", Dustel::ERROR_CODE},   {"power", Dustel::POWER},
    {"play_pause", Dustel::PLAY_PAUSE},   {"direction", Dustel::DIRECTION},
    {"go_home", Dustel::GO_HOME},         {"find_robot", Dustel::FIND_ROBOT},
};

bool has_name(std::string_view id) {
    return std::any_of(std::begin(NAMED), std::end(NAMED),
                       [id](const auto& named) { return named.id == id; });
}

}  // namespace

// The span views a static array, so it stays valid for the whole run.
std::span<const NamedDataPoint> named_data_points() {
    return NAMED;
}

tuya::Json named_state(const tuya::Json& dps) {
    tuya::Json state = tuya::Json::object();
    // Anything but an object, null for instance, counts as no data points and is not an error.
    if (!dps.is_object()) return state;
    for (const auto& [name, id] : NAMED)
        if (const auto found = dps.find(std::string(id)); found != dps.end())
            state[std::string(name)] = *found;
    return state;
}

std::vector<std::pair<std::string, std::string>> labelled_values(const tuya::Json& dps) {
    std::vector<std::pair<std::string, std::string>> lines;
    if (!dps.is_object()) return lines;
    for (const auto& [name, id] : NAMED)
        if (const auto found = dps.find(std::string(id)); found != dps.end())
            lines.emplace_back(std::string(name), value_text(*found));
    // Skipping the ids already shown keeps a named data point from appearing twice.
    for (const auto& [id, value] : dps.items())
        if (!has_name(id)) lines.emplace_back(id_text(id), value_text(value));
    return lines;
}

}  // namespace dustel::formats
