/*
 * Puts the whole line together first, so that it goes out in a single call.
 */
#include "sim/sim_log.hpp"

#include <cstdio>

namespace dustel::sim {

void SimLog::operator()(std::string_view text) const {
    if (!enabled_) return;
    const std::string line = "dustel-sim: " + std::string(text) + "\n";
    if (output_) {
        output_(line);
    } else {
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
}

}  // namespace dustel::sim
