#pragma once
// How many of the web server's connections one client may hold. A fixed share per client lets a
// few clients together take every place (four addresses at sixteen each fill sixty-four), so the
// share shrinks as the places fill: a client may open another connection only while the free
// places are more than twice those it already holds. Alone, a client takes up to its cap; a
// client that takes all it may gets at most a third (rounded up) of the places it found free, and
// any client gets its first place while one is free.
#include <cstddef>

namespace dustel::web {

/// Whether a client holding `held` connections may open another while `open` of `limit` are
/// open, with `per_client` the most any client may hold.
constexpr bool may_open_connection(std::size_t held, std::size_t open, std::size_t limit,
                                   std::size_t per_client) {
    if (open >= limit || held >= per_client) return false;
    return limit - open > 2 * held;
}

}  // namespace dustel::web
