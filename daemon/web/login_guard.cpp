/*
 * Keeps two memories of failed logins: a record per client, whose wait grows with each failure,
 * and the times of the latest failures of all clients. failed feeds both, wait reads the first and
 * in_line the second. Nothing here sleeps: the caller passes the time in and holds the answer back
 * itself.
 */
#include "daemon/web/login_guard.hpp"

#include <algorithm>

namespace dustel::web {

LoginGuard::LoginGuard(const LoginLimits& limits)
    : first_delay_(limits.first_delay),
      max_delay_(std::max(limits.max_delay, limits.first_delay)),
      clients_(std::max<std::size_t>(limits.clients, 1)),
      line_failures_(std::max<std::size_t>(limits.line_failures, 1)),
      line_window_(limits.line_window) {}

bool LoginGuard::forgotten(const Record& record, Clock::time_point now) const {
    // Quiet for ten of the longest waits: the failures are old news.
    return now >= record.blocked_until + 10 * max_delay_;
}

std::chrono::milliseconds LoginGuard::wait(const std::string& client, Clock::time_point now) const {
    const auto found = records_.find(client);
    if (found == records_.end() || now >= found->second.blocked_until)
        return std::chrono::milliseconds(0);
    // Rounded up, since zero means the client may try: 0.4 ms left must read as 1 ms.
    return std::chrono::ceil<std::chrono::milliseconds>(found->second.blocked_until - now);
}

std::chrono::milliseconds LoginGuard::failed(const std::string& client, Clock::time_point now) {
    recent_failures_.push_back(now);
    if (recent_failures_.size() > line_failures_) recent_failures_.pop_front();
    auto found = records_.find(client);
    if (found != records_.end() && forgotten(found->second, now)) {
        records_.erase(found);
        found = records_.end();
    }
    if (found == records_.end()) {
        if (records_.size() >= clients_) {
            std::erase_if(records_,
                          [&](const auto& entry) { return forgotten(entry.second, now); });
            // clients_ is at least 1, so a full table has an entry for min_element to find.
            if (records_.size() >= clients_) {
                // The one whose wait ended longest ago gives its place up.
                records_.erase(std::min_element(
                    records_.begin(), records_.end(), [](const auto& a, const auto& b) {
                        return a.second.blocked_until < b.second.blocked_until;
                    }));
            }
        }
        found = records_.emplace(client, Record{}).first;
    }
    Record& record = found->second;
    ++record.failures;
    auto delay = first_delay_;
    // With 1 s and 60 s the waits are 1, 2, 4, 8, 16, 32 and, from the seventh failure, 60 s.
    // Stopping at the bound also keeps a long row of failures from overflowing delay.
    for (unsigned i = 1; i < record.failures && delay < max_delay_; ++i) delay *= 2;
    delay = std::min(delay, max_delay_);
    record.blocked_until = now + delay;
    return delay;
}

// The failure times stay in recent_failures_, so one good login does not end the line for
// everyone.
void LoginGuard::succeeded(const std::string& client) {
    records_.erase(client);
}

bool LoginGuard::in_line(Clock::time_point now) const {
    // The front is the oldest of the last line_failures_ failures; when it lies within the window,
    // so do the rest.
    return recent_failures_.size() >= line_failures_ &&
           now - recent_failures_.front() < line_window_;
}

}  // namespace dustel::web
