#pragma once
// Failed logins slowed down per client: each failure holds its answer back and makes the client
// wait before its next attempt, twice as long as the failure before, up to a bound. A client
// that stays away long enough starts afresh; the table of clients is bounded.
#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>

namespace dustel::web {

class LoginGuard {
  public:
    using Clock = std::chrono::steady_clock;

    LoginGuard(std::chrono::milliseconds first_delay, std::chrono::milliseconds max_delay,
               std::size_t clients);

    /// How long `client` must still wait before it may try again; zero when it may.
    std::chrono::milliseconds wait(const std::string& client, Clock::time_point now) const;
    /// Records a failed attempt: how long to hold its answer back.
    std::chrono::milliseconds failed(const std::string& client, Clock::time_point now);
    void succeeded(const std::string& client);

  private:
    struct Record {
        unsigned failures = 0;
        Clock::time_point blocked_until{};
    };
    bool forgotten(const Record& record, Clock::time_point now) const;

    std::chrono::milliseconds first_delay_;
    std::chrono::milliseconds max_delay_;
    std::size_t clients_;
    std::unordered_map<std::string, Record> records_;
};

}  // namespace dustel::web
