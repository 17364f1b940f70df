#include "daemon/backend/service_backend.hpp"

#include "service/vacuum_service.hpp"

namespace dustel::daemon {

service::VacuumState ServiceBackend::state() const {
    return service_.state();
}

asio::awaitable<service::Outcome> ServiceBackend::command(service::ResolvedCommand command) {
    // The service throws only when the request could not be queued: nothing was sent. Once it
    // is on its way, an end of the wait (the link, or the daemon stopping) is an outcome.
    service::Outcome outcome{service::Outcome::Kind::not_connected, command.data_points()};
    try {
        outcome = co_await service_.async_command(std::move(command));
    } catch (const std::exception&) {
        outcome.reason = "the link to the vacuum failed while sending";
    }
    co_return outcome;
}

tuya::Subscription ServiceBackend::watch(std::function<void(const service::WatchEvent&)> sink) {
    return service_.watch(std::move(sink));
}

}  // namespace dustel::daemon
