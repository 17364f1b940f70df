#pragma once
// The daemon's front ends joined to the vacuum service: each call of the backend is the
// service's own, and each of the service's outcomes becomes the one the front ends know.
#include "daemon/backend/vacuum_backend.hpp"
#include "service/vacuum_service.hpp"

namespace dustel::daemon {

/// The outcome a front end shows for what the service answered.
CommandOutcome command_outcome(const service::Outcome& outcome);

class ServiceBackend final : public VacuumBackend {
  public:
    /// `service` must outlive the backend and every command it has started.
    explicit ServiceBackend(service::VacuumService& service) : service_(service) {}

    VacuumSnapshot state() const override;
    asio::awaitable<CommandOutcome> command(std::string name, std::string argument) override;
    asio::awaitable<CommandOutcome> set(tuya::Json dps) override;
    Subscription watch(std::function<void(const VacuumEvent&)> sink) override;

  private:
    service::VacuumService& service_;
};

}  // namespace dustel::daemon
