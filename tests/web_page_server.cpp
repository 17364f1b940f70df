// The web page served over a vacuum kept in memory, for the browser test and for screenshots:
// web_page_server ADDRESS PORT [PASSWORD]. Commands change the state as the vacuum would and come
// back as reports; SIGUSR1 takes the vacuum's link down, SIGUSR2 brings it back. The schedules
// are kept in a temporary directory, in Berlin's time, with one past run of a schedule since
// removed; they run on the system's clock against the vacuum in memory. The first line on
// standard output is the port. SIGINT or SIGTERM stop it cleanly.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <string>

#include "daemon/backend/vacuum_activity.hpp"
#include "daemon/backend/vacuum_backend.hpp"
#include "daemon/schedules/scheduler.hpp"
#include "daemon/web/battery_history.hpp"
#include "daemon/web/server.hpp"
#include "support/sim_start_state.hpp"
#include "support/temporary_directory.hpp"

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

// The vacuum in memory as the schedules reach it: its commands through the command table, as
// every front end sends them.
class MemoryScheduleVacuum final : public dustel::schedules::ScheduleVacuum {
  public:
    explicit MemoryScheduleVacuum(MemoryVacuum& vacuum) : vacuum_(vacuum) {}

    bool link_up() const override { return vacuum_.state().connected; }
    std::optional<std::string> activity() const override {
        const auto activity = dustel::daemon::vacuum_activity(vacuum_.state().dps);
        if (!activity) return std::nullopt;
        return std::string(*activity);
    }
    asio::awaitable<std::optional<std::string>> command(std::string name,
                                                        std::string argument) override {
        auto resolved = dustel::service::resolve_command(name, std::move(argument));
        if (const auto* why = std::get_if<std::string>(&resolved)) co_return *why;
        const Outcome outcome = co_await vacuum_.command(
            std::get<dustel::service::ResolvedCommand>(std::move(resolved)));
        if (outcome.acknowledged()) co_return std::nullopt;
        co_return dustel::service::outcome_text(outcome);
    }
    tuya::Subscription watch(std::function<void()> changed) override {
        return vacuum_.watch(
            [changed = std::move(changed)](const dustel::service::WatchEvent&) { changed(); });
    }

  private:
    MemoryVacuum& vacuum_;
};

// Yesterday's run of a schedule removed since, skipped, so that the page has a run to show.
void store_past_run(const dustel::schedules::ScheduleStore& store) {
    using namespace std::chrono;
    dustel::schedules::ScheduleBook book;
    const auto minute = floor<minutes>(system_clock::now() - hours(24));
    book.record({dustel::schedules::Instant(minute), "5ca1ab1e",
                 dustel::schedules::RunRecord::Outcome::skipped, "the vacuum is cleaning"});
    store.save(book);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: web_page_server ADDRESS PORT [PASSWORD]\n");
        return 2;
    }
    asio::io_context io;
    MemoryVacuum vacuum;
    MemoryScheduleVacuum schedule_vacuum(vacuum);
    dustel::test::TemporaryDirectory state("dustel-web-page");
    const auto zone = *dustel::schedules::TimeZone::named("Europe/Berlin");
    dustel::schedules::ScheduleStore store(state.path(), zone);
    store_past_run(store);
    dustel::schedules::SystemClock clock;
    const auto scheduler = std::make_shared<dustel::schedules::Scheduler>(
        io.get_executor(), schedule_vacuum, clock, zone, std::move(store));
    scheduler->start();

    dustel::web::WebSettings settings;
    settings.address = asio::ip::make_address(argv[1]);
    settings.port = static_cast<std::uint16_t>(std::stoi(argv[2]));
    if (argc > 3) settings.password = argv[3];
    dustel::web::WebServer server(io.get_executor(), vacuum, settings, {}, MemoryVacuum::history(),
                                  scheduler.get());
    server.start();
    std::printf("%u\n", static_cast<unsigned>(server.port()));
    std::fflush(stdout);

    asio::signal_set link(io, SIGUSR1, SIGUSR2);
    asio::signal_set stop(io, SIGINT, SIGTERM);
    stop.async_wait([&](std::error_code, int) {
        scheduler->stop();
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
