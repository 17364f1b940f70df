/*
 * Writes whole seconds as seconds and anything else in milliseconds: 5000 gives "5 s", 250 gives
 * "250 ms".
 */
#include "ctl/session.hpp"

namespace dustel::ctl {

std::string duration_text(std::chrono::milliseconds duration) {
    if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
    return std::to_string(duration.count()) + " ms";
}

}  // namespace dustel::ctl
