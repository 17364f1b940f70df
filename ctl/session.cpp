#include "ctl/session.hpp"

namespace dustel::ctl {

asio::awaitable<void> async_finish(const Session& session) {
    if (session.vacuum->connected()) co_await session.vacuum->async_disconnect();
    co_await session.vacuum->async_wait_closed();
}

std::string closed_without_reply(const Session& session) {
    return session.target.where() +
           " closed the connection without answering; it serves one client at a time, and dustel "
           "or another program may be connected to it";
}

}  // namespace dustel::ctl
