/*
 * Implements a handle that runs its unsubscribe function at most once, and logs what a throwing
 * subscriber threw.
 */
#include "service/subscription.hpp"

#include <stdexcept>

#include "tuya/codec/log.hpp"

namespace dustel::service {

Subscription::Subscription(std::function<void()> unsubscribe)
    : unsubscribe_(std::move(unsubscribe)) {}

Subscription::~Subscription() {
    reset();
}

// The exchange leaves the source empty, so its destructor does not unsubscribe what has moved
// here.
Subscription::Subscription(Subscription&& other) noexcept
    : unsubscribe_(std::exchange(other.unsubscribe_, {})) {}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        // The subscription held so far is ended first, or it could no longer be ended through this
        // handle.
        reset();
        unsubscribe_ = std::exchange(other.unsubscribe_, {});
    }
    return *this;
}

void Subscription::reset() {
    // Emptied before the call, so a nested reset() finds nothing to run.
    if (const auto unsubscribe = std::exchange(unsubscribe_, {})) unsubscribe();
}

void report_subscriber_failure(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        tuya::log::error("A subscriber failed: {}", e.what());
    } catch (...) {
        tuya::log::error("A subscriber failed");
    }
}

}  // namespace dustel::service
