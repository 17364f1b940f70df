/*
 * Adapts the schedules' calls to the shared backend: state is read from the backend at each call,
 * and a command is resolved, awaited and turned into nothing on success or a text saying why it
 * failed.
 */
#include "daemon/scheduled_vacuum.hpp"

#include <utility>
#include <variant>

#include "daemon/backend/vacuum_activity.hpp"
#include "service/commands.hpp"
#include "service/outcome.hpp"

namespace dustel::daemon {

bool ScheduledVacuum::link_up() const {
    return backend_.state().connected;
}

std::optional<std::string> ScheduledVacuum::activity() const {
    const auto activity = vacuum_activity(backend_.state().dps);
    if (!activity) return std::nullopt;
    return std::string(*activity);
}

asio::awaitable<std::optional<std::string>> ScheduledVacuum::command(std::string name,
                                                                     std::string argument) {
    auto resolved = service::resolve_command(name, std::move(argument));
    // A name or argument that does not resolve is answered with its text at once, and nothing is
    // sent.
    if (auto* why = std::get_if<std::string>(&resolved)) co_return std::move(*why);
    const auto outcome =
        co_await backend_.command(std::get<service::ResolvedCommand>(std::move(resolved)));
    if (outcome.acknowledged()) co_return std::nullopt;
    co_return service::outcome_text(outcome);
}

tuya::Subscription ScheduledVacuum::watch(std::function<void()> changed) {
    // The event's content is dropped: a watcher learns only that something changed.
    return backend_.watch(
        [changed = std::move(changed)](const service::WatchEvent&) { changed(); });
}

}  // namespace dustel::daemon
