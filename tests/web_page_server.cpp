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

#include "daemon/backend/vacuum_backend.hpp"
#include "daemon/web/battery_history.hpp"
#include "daemon/web/server.hpp"
#include "support/sim_start_state.hpp"

namespace {

using dustel::service::Outcome;
using tuya::Json;

// The vacuum in memory: its commands change the state as the vacuum would, and come back as
// reports.
class MemoryVacuum final : public dustel::daemon::VacuumBackend {
  public:
    MemoryVacuum() {
        state_.device_id = "demo-vacuum";
        state_.address = "127.0.0.1";
        state_.port = 6668;
        // The simulated vacuum's state, the battery not quite full.
        state_.dps = dustel::test::sim_start_dps();
        state_.dps["104"] = 87;
        state_.connected = true;
        state_.last_heard = std::chrono::system_clock::now();
    }

    /// A day of cleaning and charging for the chart.
    static dustel::web::BatteryHistory history() {
        dustel::web::BatteryHistory history;
        const auto now = std::chrono::system_clock::now();
        for (int minute = 24 * 60; minute > 0; minute -= 10) {
            const int phase = (24 * 60 - minute) % 360;
            const int level =
                phase < 90 ? 100 - phase * 60 / 90 : std::min(100, 40 + (phase - 90) / 3);
            history.record(now - std::chrono::minutes(minute), level);
        }
        return history;
    }

    dustel::service::VacuumState state() const override { return state_; }

    asio::awaitable<Outcome> command(dustel::service::ResolvedCommand command) override {
        if (!state_.connected) co_return Outcome{Outcome::Kind::not_connected};
        const std::string_view name = command.name();
        const std::string& argument = command.argument();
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
        } else if (name == "mode") {
            set = {{"5", argument}, {"15", "Running"}, {"2", true}, {"101", false}};
        } else if (name == "speed") {
            set = {{"102", argument}};
        } else if (name == "move") {
            set = {{"3", argument}};
        }
        for (const auto& [id, value] : set.items()) state_.dps[id] = value;
        state_.last_heard = std::chrono::system_clock::now();
        tell(dustel::service::ReportEvent{*state_.last_heard, set, false});
        co_return Outcome{Outcome::Kind::acknowledged, command.data_points()};
    }

    tuya::Subscription watch(
        std::function<void(const dustel::service::WatchEvent&)> sink) override {
        const int id = next_++;
        sinks_.emplace(id, std::move(sink));
        return tuya::Subscription([this, id] { sinks_.erase(id); });
    }

    void set_link(bool connected) {
        state_.connected = connected;
        tell(dustel::service::LinkEvent{connected, connected ? "" : "Connection reset by peer"});
    }

  private:
    void tell(const dustel::service::WatchEvent& event) {
        for (const auto& [id, sink] : sinks_) sink(event);
    }

    dustel::service::VacuumState state_;
    int next_ = 1;
    std::map<int, std::function<void(const dustel::service::WatchEvent&)>> sinks_;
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
    dustel::web::WebServer server(io.get_executor(), vacuum, settings, {}, MemoryVacuum::history());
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
