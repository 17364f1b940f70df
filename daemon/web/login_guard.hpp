#pragma once
// Failed logins slowed down per client, and all logins together once many fail. Per client: each
// failure holds its answer back and makes the client wait before its next attempt, twice as long
// as the failure before, up to a bound; a client that stays away long enough starts afresh; the
// table of clients is bounded. Together: a client that spends many addresses gets a first
// failure's short wait on each, so a number of failures within a window, from whatever clients,
// puts every login in line (see LoginLine) until the window holds fewer again.
#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <unordered_map>

namespace dustel::web {

struct LoginLimits {
    /// A client's first failure is answered after this; each further one after twice as long as
    /// the one before, up to `max_delay`.
    std::chrono::milliseconds first_delay{1000};
    std::chrono::milliseconds max_delay{60000};
    /// Clients whose failures are followed at once.
    std::size_t clients = 256;
    /// This many failures of any clients within `window` put every login in line.
    std::size_t line_failures = 10;
    std::chrono::milliseconds line_window{60000};
    /// In line, the time between two password checks.
    std::chrono::milliseconds line_spacing{1000};
};

class LoginGuard {
  public:
    using Clock = std::chrono::steady_clock;

    explicit LoginGuard(const LoginLimits& limits);

    /// How long `client` must still wait before it may try again; zero when it may.
    std::chrono::milliseconds wait(const std::string& client, Clock::time_point now) const;
    /// Records a failed attempt: how long to hold its answer back.
    std::chrono::milliseconds failed(const std::string& client, Clock::time_point now);
    void succeeded(const std::string& client);
    /// Whether so many logins failed lately that every login waits its turn.
    bool in_line(Clock::time_point now) const;

  private:
    struct Record {
        unsigned failures = 0;
        Clock::time_point blocked_until{};
    };
    bool forgotten(const Record& record, Clock::time_point now) const;

    std::chrono::milliseconds first_delay_;
    std::chrono::milliseconds max_delay_;
    std::size_t clients_;
    std::size_t line_failures_;
    std::chrono::milliseconds line_window_;
    std::unordered_map<std::string, Record> records_;
    // The times of the last `line_failures_` failures, oldest first.
    std::deque<Clock::time_point> recent_failures_;
};

}  // namespace dustel::web
