#pragma once
// A stand-in for the vacuum service behind the daemon's front ends (the MQTT bridge and the web
// page alike): the test sets the state and what each command comes back with, and sends reports
// and link changes; it records every command it is given.
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "daemon/backend/vacuum_backend.hpp"

namespace dustel::test {

/// An outcome as the service would give it.
inline service::Outcome scripted_outcome(service::Outcome::Kind kind,
                                         std::uint32_t return_code = 0) {
    service::Outcome outcome{kind};
    outcome.return_code = return_code;
    return outcome;
}

class ScriptedVacuum final : public daemon::VacuumBackend {
  public:
    struct Command {
        std::string name;
        std::string argument;
        bool operator==(const Command&) const = default;
    };

    service::VacuumState snapshot = [] {
        service::VacuumState state;
        state.device_id = "dustel-test";
        state.dps = tuya::Json::object();
        return state;
    }();
    /// What a command comes back with: by command name, else `outcome`.
    service::Outcome outcome{service::Outcome::Kind::acknowledged};
    std::map<std::string, service::Outcome> outcomes;
    /// How long a command takes to be answered.
    std::chrono::milliseconds answer_after{0};
    std::vector<Command> commands;
    /// Commands whose wait ended without an answer: cancelled by a stop.
    int cancelled = 0;

    service::VacuumState state() const override { return snapshot; }

    asio::awaitable<service::Outcome> command(service::ResolvedCommand command) override {
        const std::string name(command.name());
        commands.push_back({name, command.argument()});
        co_await answer();
        service::Outcome told = outcome;
        if (const auto found = outcomes.find(name); found != outcomes.end()) told = found->second;
        told.dps = command.data_points();
        co_return told;
    }

    tuya::Subscription watch(std::function<void(const service::WatchEvent&)> sink) override {
        const int id = next_id_++;
        sinks_->emplace(id, std::move(sink));
        return tuya::Subscription([sinks = std::weak_ptr(sinks_), id] {
            if (auto held = sinks.lock()) held->erase(id);
        });
    }

    /// The vacuum reports `dps`: merged into the state, then told to every watcher.
    void report(const tuya::Json& dps) {
        const auto now = std::chrono::system_clock::now();
        for (const auto& [id, value] : dps.items()) snapshot.dps[id] = value;
        snapshot.last_heard = now;
        tell(service::ReportEvent{now, dps, false});
    }

    /// The link goes up or down.
    void link(bool connected, std::string reason = {}) {
        snapshot.connected = connected;
        tell(service::LinkEvent{connected, std::move(reason)});
    }

    std::size_t watchers() const { return sinks_->size(); }

  private:
    asio::awaitable<void> answer() {
        if (answer_after.count() <= 0) co_return;
        asio::steady_timer timer(co_await asio::this_coro::executor, answer_after);
        try {
            co_await timer.async_wait(asio::use_awaitable);
        } catch (...) {
            ++cancelled;
            throw;
        }
    }

    void tell(const service::WatchEvent& event) {
        // A sink may end another's subscription: go over a copy.
        const auto sinks = *sinks_;
        for (const auto& [id, sink] : sinks)
            if (sinks_->contains(id)) sink(event);
    }

    int next_id_ = 1;
    std::shared_ptr<std::map<int, std::function<void(const service::WatchEvent&)>>> sinks_ =
        std::make_shared<std::map<int, std::function<void(const service::WatchEvent&)>>>();
};

}  // namespace dustel::test
