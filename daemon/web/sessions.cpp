/*
 * Keeps the login sessions in one vector, in the order they were opened: `open` adds, `find` looks
 * a token up, `close` and `expire` remove. A session is live while now < expires, and `find`
 * applies that test itself, so one that has run out is refused even before `expire` removes it.
 */
#include "daemon/web/sessions.hpp"

#include <algorithm>

#include "tuya/codec/crypto.hpp"
#include "tuya/codec/message.hpp"

namespace dustel::web {

std::string random_hex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    tuya::crypto::random_bytes(tuya::crypto::writable_bytes(raw));
    return tuya::to_hex(raw);
}

// At least one place is kept: with a capacity of 0 an empty vector would count as full, and `open`
// would dereference the end iterator that min_element returns for it.
WebSessions::WebSessions(std::size_t capacity, std::chrono::seconds lifetime)
    : capacity_(std::max<std::size_t>(capacity, 1)), lifetime_(lifetime) {}

WebSessions::Opened WebSessions::open(Clock::time_point now) {
    expire(now);
    // The token is drawn before anything is evicted, so if that throws, no live session is lost
    // and no id is used up.
    Opened opened{random_hex(32), next_id_++, std::nullopt};
    if (sessions_.size() >= capacity_) {
        const auto oldest = std::min_element(
            sessions_.begin(), sessions_.end(),
            [](const Session& a, const Session& b) { return a.expires < b.expires; });
        opened.evicted = oldest->id;
        sessions_.erase(oldest);
    }
    sessions_.push_back(Session{opened.token, opened.id, now + lifetime_});
    return opened;
}

std::optional<std::uint64_t> WebSessions::find(std::string_view token,
                                               Clock::time_point now) const {
    std::optional<std::uint64_t> found;
    for (const Session& session : sessions_) {
        // All tokens have one length, which is no secret; only equal lengths are compared.
        const bool equal = tuya::crypto::equal(tuya::crypto::bytes_of(token),
                                               tuya::crypto::bytes_of(session.token));
        if (equal && now < session.expires) found = session.id;
    }
    return found;
}

void WebSessions::close(std::uint64_t id) {
    std::erase_if(sessions_, [id](const Session& session) { return session.id == id; });
}

std::vector<std::uint64_t> WebSessions::expire(Clock::time_point now) {
    std::vector<std::uint64_t> expired;
    std::erase_if(sessions_, [&](const Session& session) {
        if (now < session.expires) return false;
        expired.push_back(session.id);
        return true;
    });
    return expired;
}

}  // namespace dustel::web
