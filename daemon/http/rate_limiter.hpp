#pragma once
// Requests per second per client: a token bucket for each client address, in a table of bounded
// size, so that a client that sends a flood is answered "too many requests" while the others
// are served.
#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>

namespace dustel::web {

class RateLimiter {
  public:
    using Clock = std::chrono::steady_clock;

    /// `rate` tokens per second, at most `burst` saved up; at most `clients` buckets kept.
    RateLimiter(double rate, double burst, std::size_t clients);

    /// Takes one token from `client`'s bucket: whether it had one.
    bool allow(const std::string& client, Clock::time_point now);
    /// How long until `client` has a token again.
    std::chrono::milliseconds retry_after(const std::string& client, Clock::time_point now) const;

  private:
    struct Bucket {
        double tokens;
        Clock::time_point updated;
    };
    double tokens_at(const Bucket& bucket, Clock::time_point now) const;
    void make_room(Clock::time_point now);

    double rate_;
    double burst_;
    std::size_t clients_;
    std::unordered_map<std::string, Bucket> buckets_;
};

}  // namespace dustel::web
