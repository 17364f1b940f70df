/*
 * Logs the exception that ended a background task, rethrowing it because only a catch can read it;
 * `failure` must not be null.
 */
#include "dustel/tuya/background.hpp"

#include "dustel/tuya/log.hpp"

namespace dustel::tuya {

void report_task_failure(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        log::error("Background task failed: {}", e.what());
    } catch (...) {
        log::error("Background task failed");
    }
}

}  // namespace dustel::tuya
