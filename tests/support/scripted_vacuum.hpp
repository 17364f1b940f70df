#pragma once
// A stand-in for the vacuum service behind the daemon's front ends: the test sets the state and
// what each command comes back with, and sends reports and link changes; it records every
// command and set it is given.
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "daemon/backend/report_changes.hpp"
#include "daemon/backend/vacuum_backend.hpp"
#include "front/named_state.hpp"

namespace dustel::test {

class ScriptedVacuum final : public daemon::VacuumBackend {
  public:
    struct Command {
        std::string name;
        std::string argument;
        bool operator==(const Command&) const = default;
    };

    daemon::VacuumSnapshot snapshot{};
    /// What a command comes back with: by command name, else `outcome`.
    daemon::CommandOutcome outcome{daemon::CommandOutcome::Kind::acknowledged, 0, ""};
    std::map<std::string, daemon::CommandOutcome> outcomes;
    /// How long a command takes to be answered.
    std::chrono::milliseconds answer_after{0};
    std::vector<Command> commands;
    std::vector<tuya::Json> sets;

    daemon::VacuumSnapshot state() const override { return snapshot; }

    asio::awaitable<daemon::CommandOutcome> command(std::string name,
                                                    std::string argument) override {
        commands.push_back({name, argument});
        co_await answer();
        if (const auto found = outcomes.find(name); found != outcomes.end())
            co_return found->second;
        co_return outcome;
    }

    asio::awaitable<daemon::CommandOutcome> set(tuya::Json dps) override {
        sets.push_back(dps);
        co_await answer();
        co_return outcome;
    }

    daemon::Subscription watch(std::function<void(const daemon::VacuumEvent&)> sink) override {
        const int id = next_id_++;
        sinks_->emplace(id, std::move(sink));
        return daemon::Subscription([sinks = std::weak_ptr(sinks_), id] {
            if (auto held = sinks.lock()) held->erase(id);
        });
    }

    /// The vacuum reports `dps`: merged into the state, then told to every watcher with what
    /// it changed there.
    void report(const tuya::Json& dps) {
        const auto now = std::chrono::system_clock::now();
        tuya::Json changed = daemon::take_report(snapshot.dps, dps);
        snapshot.named = front::named_state(snapshot.dps);
        snapshot.last_heard = now;
        tell({daemon::VacuumEvent::Kind::report, now, dps, true, "", std::move(changed)});
    }

    /// The link goes up or down.
    void link(bool connected, std::string reason = {}) {
        snapshot.connected = connected;
        tell({daemon::VacuumEvent::Kind::link, std::chrono::system_clock::now(),
              tuya::Json::object(), connected, std::move(reason)});
    }

    std::size_t watchers() const { return sinks_->size(); }

  private:
    asio::awaitable<void> answer() {
        if (answer_after.count() <= 0) co_return;
        asio::steady_timer timer(co_await asio::this_coro::executor, answer_after);
        co_await timer.async_wait(asio::use_awaitable);
    }

    void tell(const daemon::VacuumEvent& event) {
        for (const auto& [id, sink] : *sinks_) sink(event);
    }

    int next_id_ = 1;
    std::shared_ptr<std::map<int, std::function<void(const daemon::VacuumEvent&)>>> sinks_ =
        std::make_shared<std::map<int, std::function<void(const daemon::VacuumEvent&)>>>();
};

}  // namespace dustel::test
