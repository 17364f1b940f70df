/*
 * Formats intervals for messages: 2000 ms gives "2 s", 1500 gives "1500 ms", 0 gives "0 s".
 */
#include "tuya/codec/duration_text.hpp"

namespace tuya {

std::string duration_text(std::chrono::milliseconds duration) {
    if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
    return std::to_string(duration.count()) + " ms";
}

}  // namespace tuya
