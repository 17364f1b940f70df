/*
 * Hands each message to tuya's named-log writer under LOGGER_NAME, without filtering.
 */
#include "daemon/mqtt/log.hpp"

#include "tuya/codec/named_log.hpp"

namespace dustel::mqtt::log {

void write(Level level, std::string_view message) {
    tuya::log::write_named(LOGGER_NAME, level, message);
}

}  // namespace dustel::mqtt::log
