#pragma once
// The daemon's front ends joined to its one vacuum service: each call of the backend is the
// service's own.
#include "daemon/backend/vacuum_backend.hpp"

namespace dustel::service {
class VacuumService;
}

namespace dustel::daemon {

class ServiceBackend final : public VacuumBackend {
  public:
    /// `service` must outlive the backend and every command it has started.
    explicit ServiceBackend(service::VacuumService& service) : service_(service) {}

    service::VacuumState state() const override;
    asio::awaitable<service::Outcome> command(service::ResolvedCommand command) override;
    tuya::Subscription watch(std::function<void(const service::WatchEvent&)> sink) override;

  private:
    service::VacuumService& service_;
};

}  // namespace dustel::daemon
