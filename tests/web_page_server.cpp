// The web page served over a vacuum kept in memory, for the browser test and for screenshots:
// web_page_server ADDRESS PORT [PASSWORD]. Commands change the state as the vacuum would and come
// back as reports; SIGUSR1 takes the vacuum's link down, SIGUSR2 brings it back. The first line
// on standard output is the port. SIGINT or SIGTERM stop it cleanly.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <string>

#include "daemon/web/battery_history.hpp"
#include "daemon/web/server.hpp"
#include "front/named_state.hpp"
#include "front/state_json.hpp"
#include "support/sim_start_state.hpp"

namespace {

using dustel::web::CommandOutcome;
using tuya::Json;

class MemoryVacuum final : public dustel::web::WebBackend {
  public:
    MemoryVacuum() {
        // The simulated vacuum's state, the battery not quite full.
        dps_ = dustel::test::sim_start_dps();
        dps_["104"] = 87;
        // A day of cleaning and charging for the chart.
        const auto now = std::chrono::system_clock::now();
        for (int minute = 24 * 60; minute > 0; minute -= 10) {
            const int phase = (24 * 60 - minute) % 360;
            const int level =
                phase < 90 ? 100 - phase * 60 / 90 : std::min(100, 40 + (phase - 90) / 3);
            history_.record(now - std::chrono::minutes(minute), level);
        }
        history_.record(now, 87);
        last_heard_ = dustel::front::utc_timestamp(now);
    }

    std::string state_json() override {
        Json state =
            Json::parse(dustel::front::status_json("demo-vacuum", "127.0.0.1", "3.3", dps_));
        state["connected"] = connected_;
        state["last_heard"] = last_heard_;
        return state.dump();
    }

    std::string battery_json() override { return history_.json(std::chrono::system_clock::now()); }

    asio::awaitable<CommandOutcome> command(Json command) override {
        if (!connected_)
            co_return CommandOutcome{CommandOutcome::Kind::not_connected, 0,
                                     "the vacuum is not connected"};
        const std::string name = command.value("command", "");
        Json set = Json::object();
        if (name == "clean") {
            set = {{"5", "auto"}, {"15", "Running"}, {"2", true}, {"101", false}};
        } else if (name == "play") {
            set = {{"2", true}, {"15", "Running"}, {"101", false}};
        } else if (name == "pause") {
            set = {{"2", false}};
        } else if (name == "home") {
            set = {{"101", true}, {"15", "Recharge"}};
        } else if (name == "find") {
            set = {{"103", true}};
        } else if (name == "mode" && command.contains("mode") && command["mode"].is_string()) {
            set = {{"5", command["mode"]}, {"15", "Running"}, {"2", true}, {"101", false}};
        } else if (name == "speed" && command.contains("speed") && command["speed"].is_string()) {
            set = {{"102", command["speed"]}};
        } else if (name == "move" && command.contains("direction") &&
                   command["direction"].is_string()) {
            set = {{"3", command["direction"]}};
        } else {
            co_return CommandOutcome{CommandOutcome::Kind::invalid, 0, "not a command: " + name};
        }
        for (const auto& [id, value] : set.items()) dps_[id] = value;
        const auto now = dustel::front::utc_timestamp(std::chrono::system_clock::now());
        last_heard_ = now;
        emit("report", dustel::front::report_json(now, set));
        co_return CommandOutcome{CommandOutcome::Kind::acknowledged, 0, ""};
    }

    dustel::web::WebSubscription subscribe(
        std::function<void(const dustel::web::WebEvent&)> sink) override {
        const int id = next_++;
        sinks_.emplace(id, std::move(sink));
        return dustel::web::WebSubscription([this, id] { sinks_.erase(id); });
    }

    void set_link(bool connected) {
        connected_ = connected;
        Json link = Json::object();
        link["connected"] = connected;
        if (!connected) link["reason"] = "Connection reset by peer";
        link["time"] = dustel::front::utc_timestamp(std::chrono::system_clock::now());
        emit("link", link.dump());
    }

  private:
    void emit(const std::string& name, const std::string& json) {
        for (const auto& [id, sink] : sinks_) sink(dustel::web::WebEvent{name, json});
    }

    Json dps_;
    bool connected_ = true;
    std::string last_heard_;
    dustel::web::BatteryHistory history_;
    int next_ = 1;
    std::map<int, std::function<void(const dustel::web::WebEvent&)>> sinks_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: web_page_server ADDRESS PORT [PASSWORD]\n");
        return 2;
    }
    asio::io_context io;
    MemoryVacuum vacuum;
    dustel::web::WebSettings settings;
    settings.address = asio::ip::make_address(argv[1]);
    settings.port = static_cast<std::uint16_t>(std::stoi(argv[2]));
    if (argc > 3) settings.password = argv[3];
    dustel::web::WebServer server(io.get_executor(), vacuum, settings);
    server.start();
    std::printf("%u\n", static_cast<unsigned>(server.port()));
    std::fflush(stdout);

    asio::signal_set link(io, SIGUSR1, SIGUSR2);
    asio::signal_set stop(io, SIGINT, SIGTERM);
    stop.async_wait([&](std::error_code, int) {
        asio::co_spawn(io, server.async_stop(), [&](std::exception_ptr) { link.cancel(); });
    });
    std::function<void()> wait_link = [&] {
        link.async_wait([&](std::error_code error, int number) {
            if (error) return;
            vacuum.set_link(number == SIGUSR2);
            wait_link();
        });
    };
    wait_link();
    io.run();
    return 0;
}
