#pragma once
// A stand-in for the vacuum service behind the web page: the test sets the state and what each
// command comes back with, and sends the events; the backend records every command it is given.
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "daemon/web/web_backend.hpp"

namespace dustel::test {

class ScriptedBackend final : public web::WebBackend {
  public:
    std::string state = R"({"id":"dustel-test","connected":true,"dps":{},"state":{}})";
    std::string battery = "[]";
    /// What a command comes back with: by command name, else `outcome`.
    web::CommandOutcome outcome{web::CommandOutcome::Kind::acknowledged, 0, ""};
    std::map<std::string, web::CommandOutcome> outcomes;
    /// How long a command takes to be answered.
    std::chrono::milliseconds answer_after{0};
    std::vector<tuya::Json> commands;
    /// Commands whose wait ended without an answer: cancelled by the server's stop.
    int cancelled = 0;

    std::string state_json() override { return state; }
    std::string battery_json() override { return battery; }

    asio::awaitable<web::CommandOutcome> command(tuya::Json command) override {
        commands.push_back(command);
        if (answer_after.count() > 0) {
            asio::steady_timer timer(co_await asio::this_coro::executor, answer_after);
            try {
                co_await timer.async_wait(asio::use_awaitable);
            } catch (...) {
                ++cancelled;
                throw;
            }
        }
        const auto name = command.value("command", std::string());
        if (const auto found = outcomes.find(name); found != outcomes.end())
            co_return found->second;
        co_return outcome;
    }

    web::WebSubscription subscribe(std::function<void(const web::WebEvent&)> sink) override {
        const int id = next_id_++;
        sinks_->emplace(id, std::move(sink));
        return web::WebSubscription([sinks = std::weak_ptr(sinks_), id] {
            if (auto held = sinks.lock()) held->erase(id);
        });
    }

    void emit(const std::string& name, const std::string& json) {
        for (const auto& [id, sink] : *sinks_) sink(web::WebEvent{name, json});
    }
    std::size_t subscribers() const { return sinks_->size(); }

  private:
    int next_id_ = 1;
    std::shared_ptr<std::map<int, std::function<void(const web::WebEvent&)>>> sinks_ =
        std::make_shared<std::map<int, std::function<void(const web::WebEvent&)>>>();
};

}  // namespace dustel::test
