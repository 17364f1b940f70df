#pragma once
// The daemon's schedules for the tests of their front ends: a scheduler of its own over the
// manual clock, in a directory of its own, with a stand-in for the vacuum that acknowledges every
// command at once and is on its dock until a test says otherwise.
#include <asio/io_context.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/schedules/scheduler.hpp"
#include "support/manual_clock.hpp"
#include "support/temporary_directory.hpp"

namespace dustel::test {

class StandInScheduleVacuum final : public schedules::ScheduleVacuum {
  public:
    /// Each command as "name argument".
    std::vector<std::string> sent;

    bool link_up() const override { return true; }
    std::optional<std::string> activity() const override { return activity_; }
    asio::awaitable<std::optional<std::string>> command(std::string name,
                                                        std::string argument) override {
        sent.push_back(argument.empty() ? name : name + " " + argument);
        co_return std::nullopt;
    }
    tuya::Subscription watch(std::function<void()> changed) override {
        return watchers_.subscribe([changed = std::move(changed)](const int&) { changed(); });
    }

    void set_activity(std::optional<std::string> activity) {
        activity_ = std::move(activity);
        watchers_.notify(0);
    }

  private:
    std::optional<std::string> activity_ = "docked";
    tuya::Subscribers<int> watchers_;
};

/// The wall-clock moment an RFC 3339 text names.
inline std::chrono::system_clock::time_point wall_time(std::string_view rfc3339) {
    const auto instant = schedules::parse_rfc3339(rfc3339);
    if (!instant) throw std::runtime_error("not RFC 3339: " + std::string(rfc3339));
    return std::chrono::system_clock::time_point(*instant);
}

/// A started scheduler in Europe/Berlin whose clocks read `start` until the test moves them.
/// Stopped, and its tasks ended, with this object.
struct ScheduleStandIn {
    ScheduleStandIn(asio::io_context& io, std::string_view start)
        : clock(io, wall_time(start)),
          scheduler(std::make_shared<schedules::Scheduler>(
              io.get_executor(), vacuum, clock, zone,
              schedules::ScheduleStore(directory.path(), zone))) {
        scheduler->start();
        clock.settle();
    }
    ~ScheduleStandIn() {
        scheduler->stop();
        clock.settle();
    }
    ScheduleStandIn(const ScheduleStandIn&) = delete;
    ScheduleStandIn& operator=(const ScheduleStandIn&) = delete;

    /// Adds a schedule; its id.
    std::string add(std::string_view json) {
        const auto outcome = scheduler->add(tuya::Json::parse(json));
        if (outcome.kind != schedules::EditOutcome::Kind::stored)
            throw std::runtime_error("not stored: " + outcome.error.text());
        return outcome.schedule["id"];
    }
    /// Moves both clocks on until the wall clock reads `rfc3339`.
    void advance_to(std::string_view rfc3339) {
        clock.advance(wall_time(rfc3339) - clock.wall_now());
    }

    TemporaryDirectory directory{"dustel-schedules"};
    schedules::TimeZone zone = *schedules::TimeZone::named("Europe/Berlin");
    StandInScheduleVacuum vacuum;
    ManualClock clock;
    std::shared_ptr<schedules::Scheduler> scheduler;
};

}  // namespace dustel::test
