/*
 * Logs an exception that a subscriber threw, rethrowing it locally to learn its type and, for a
 * std::exception, its message.
 */
#include "tuya/client/subscription.hpp"

#include "tuya/codec/log.hpp"

namespace tuya {

void report_subscriber_failure(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        log::error("A subscriber failed: {}", e.what());
    } catch (...) {
        log::error("A subscriber failed");
    }
}

}  // namespace tuya
