#include "tuya/client/backoff.hpp"

#include <algorithm>
#include <stdexcept>

namespace tuya {

Backoff::Backoff(BackoffOptions options, Random random)
    : options_(options), random_(std::move(random)), next_(options.initial) {
    if (options_.initial <= std::chrono::milliseconds::zero())
        throw std::invalid_argument("Backoff: the first delay must be positive");
    if (options_.cap < options_.initial)
        throw std::invalid_argument("Backoff: the cap must not be below the first delay");
    if (options_.healthy < std::chrono::milliseconds::zero())
        throw std::invalid_argument("Backoff: the healthy spell must not be negative");
    if (!(options_.jitter >= 0.0 && options_.jitter <= 1.0))
        throw std::invalid_argument("Backoff: the jitter must be a fraction from 0 to 1");
    // Seeded per policy: two clients started in the same instant must not draw in step.
    if (!random_) engine_.seed(std::random_device{}());
}

double Backoff::draw() {
    if (random_) return random_();
    return std::uniform_real_distribution<double>(0.0, 1.0)(engine_);
}

std::chrono::milliseconds Backoff::next_delay() {
    const std::chrono::milliseconds base = next_;
    // Halving the cap first keeps the doubling from overflowing, whatever the cap.
    next_ = base > options_.cap / 2 ? options_.cap : base * 2;
    ++attempts_;
    if (options_.jitter == 0.0) return base;
    double r = draw();
    if (!(r >= 0.0)) r = 0.0;  // NaN and negatives from a faulty source: no shortening
    if (r >= 1.0) r = 1.0;
    const auto cut = static_cast<std::chrono::milliseconds::rep>(static_cast<double>(base.count()) *
                                                                 options_.jitter * r);
    return std::max(base - std::chrono::milliseconds(cut), std::chrono::milliseconds(1));
}

void Backoff::link_up(Clock::time_point now) {
    up_since_ = now;
}

void Backoff::link_down(Clock::time_point now) {
    if (up_since_ && now - *up_since_ >= options_.healthy) reset();
    up_since_.reset();
}

void Backoff::reset() {
    next_ = options_.initial;
    attempts_ = 0;
}

}  // namespace tuya
