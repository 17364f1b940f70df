#pragma once
// Who has logged in: a bounded number of sessions, each a random token that the browser holds in
// an HTTP-only cookie and that lasts a bounded time.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dustel::web {

class WebSessions {
  public:
    using Clock = std::chrono::steady_clock;

    WebSessions(std::size_t capacity, std::chrono::seconds lifetime);

    struct Opened {
        std::string token;
        std::uint64_t id;
        /// The session that made room for this one, if any.
        std::optional<std::uint64_t> evicted;
    };
    /// A new session; when all places are taken, the oldest gives its place up.
    Opened open(Clock::time_point now);
    /// The id of the live session that `token` belongs to. Every session's token is compared,
    /// in constant time, so that the time taken tells nothing about any of them.
    std::optional<std::uint64_t> find(std::string_view token, Clock::time_point now) const;
    void close(std::uint64_t id);
    /// Forgets the sessions that have run out, returning their ids.
    std::vector<std::uint64_t> expire(Clock::time_point now);

    std::size_t size() const { return sessions_.size(); }
    std::chrono::seconds lifetime() const { return lifetime_; }

  private:
    struct Session {
        std::string token;
        std::uint64_t id;
        Clock::time_point expires;
    };
    std::size_t capacity_;
    std::chrono::seconds lifetime_;
    std::uint64_t next_id_ = 1;
    std::vector<Session> sessions_;
};

/// `bytes` random bytes from the kernel, as lower-case hex. Throws std::system_error.
std::string random_hex(std::size_t bytes);

}  // namespace dustel::web
