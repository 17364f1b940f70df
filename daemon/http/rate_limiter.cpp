/*
 * Meters requests with one token bucket per client. allow() creates a full bucket for a client it
 * does not know, calling make_room() first when the table is at its limit, then brings the bucket
 * up to date and takes a token. Refill is computed from the elapsed time by tokens_at(), so no
 * timer runs; retry_after() uses the same sum without changing anything.
 */
#include "daemon/http/rate_limiter.hpp"

#include <algorithm>
#include <cmath>

namespace dustel::web {

// At least 1 each: allow() needs a whole token, and make_room() needs an entry to erase.
RateLimiter::RateLimiter(double rate, double burst, std::size_t clients)
    : rate_(rate), burst_(std::max(burst, 1.0)), clients_(std::max<std::size_t>(clients, 1)) {}

double RateLimiter::tokens_at(const Bucket& bucket, Clock::time_point now) const {
    const std::chrono::duration<double> elapsed = now - bucket.updated;
    // At 2 tokens a second, 3 tokens become 6 after 1.5 seconds; a `now` before `updated` counts
    // as no time.
    return std::min(burst_, bucket.tokens + std::max(elapsed.count(), 0.0) * rate_);
}

void RateLimiter::make_room(Clock::time_point now) {
    // A full bucket is the same as no bucket: those go first. Failing that, the one idle longest,
    // which may give a flooding client a fresh bucket; the table stays bounded either way.
    std::erase_if(buckets_,
                  [&](const auto& entry) { return tokens_at(entry.second, now) >= burst_; });
    if (buckets_.size() < clients_) return;
    const auto oldest = std::min_element(
        buckets_.begin(), buckets_.end(),
        [](const auto& a, const auto& b) { return a.second.updated < b.second.updated; });
    buckets_.erase(oldest);
}

bool RateLimiter::allow(const std::string& client, Clock::time_point now) {
    auto found = buckets_.find(client);
    if (found == buckets_.end()) {
        if (buckets_.size() >= clients_) make_room(now);
        found = buckets_.emplace(client, Bucket{burst_, now}).first;
    }
    Bucket& bucket = found->second;
    bucket.tokens = tokens_at(bucket, now);
    bucket.updated = now;
    if (bucket.tokens < 1.0) return false;
    bucket.tokens -= 1.0;
    return true;
}

std::chrono::milliseconds RateLimiter::retry_after(const std::string& client,
                                                   Clock::time_point now) const {
    const auto found = buckets_.find(client);
    if (found == buckets_.end() || rate_ <= 0) return std::chrono::milliseconds(0);
    const double missing = 1.0 - tokens_at(found->second, now);
    if (missing <= 0) return std::chrono::milliseconds(0);
    // A bucket with 0.25 tokens lacks 0.75, which takes 375 ms at 2 a second.
    return std::chrono::milliseconds(static_cast<long long>(std::ceil(missing / rate_ * 1000.0)));
}

}  // namespace dustel::web
