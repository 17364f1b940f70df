#pragma once
// The simulated vacuum's state as it starts, docked and full with nothing going on, written out
// apart from the simulator's own code: for the tests that expect it and for the stand-ins that
// play a vacuum like it.
#include <string>

#include "tuya/codec/json.hpp"

namespace dustel::test {

/// Its data points, in the order its status reply gives them.
inline tuya::Json sim_start_dps() {
    return tuya::Json::object({{"1", true},
                               {"2", false},
                               {"3", "forward"},
                               {"5", "auto"},
                               {"15", "Charging"},
                               {"101", false},
                               {"102", "Standard"},
                               {"103", false},
                               {"104", 100},
                               {"106", "no_error"}});
}

/// The same state as dustelctl's status prints it in text, and the end of its JSON object.
inline const std::string SIM_STATE_TEXT =
    "  work_status    Charging\n"
    "  battery_level  100\n"
    "  work_mode      auto\n"
    "  clean_speed    Standard\n"
    "  error_code     no_error\n"
    "  power          true\n"
    "  play_pause     false\n"
    "  direction      forward\n"
    "  go_home        false\n"
    "  find_robot     false\n";
inline const std::string SIM_STATE_JSON =
    R"("dps":{"1":true,"2":false,"3":"forward","5":"auto","15":"Charging","101":false,)"
    R"("102":"Standard","103":false,"104":100,"106":"no_error"},)"
    R"("state":{"work_status":"Charging","battery_level":100,"work_mode":"auto",)"
    R"("clean_speed":"Standard","error_code":"no_error","power":true,)"
    R"("play_pause":false,"direction":"forward","go_home":false,"find_robot":false}})"
    "\n";

}  // namespace dustel::test
