/*
 * Logs a task's exception, rethrowing it because an exception_ptr cannot be inspected directly;
 * spawn() calls it only with a non-null pointer.
 */
#include "tuya/client/background.hpp"

#include "tuya/codec/log.hpp"

namespace tuya {

void report_task_failure(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        log::error("Background task failed: {}", e.what());
    } catch (...) {
        log::error("Background task failed");
    }
}

}  // namespace tuya
