// The simulated vacuum's state machine, with time supplied by the test.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "sim/vacuum_state.hpp"

namespace dustel::sim {
namespace {

using namespace std::chrono_literals;
using tuya::Json;
using Clock = VacuumState::Clock;

// Each call that depends on time is given an offset from this point, so no test sleeps or reads
// the real clock.
const Clock::time_point T0{std::chrono::hours(1)};
// The battery loses one percent per second while cleaning and gains one per half second on the
// dock; the trip home takes three seconds.
constexpr VacuumTiming TIMING{
    .drain_interval = 1000ms, .charge_interval = 500ms, .recharge_duration = 3000ms};

// Keeps the order of iteration, so comparing the result checks the position of the ids as well as
// their presence.
std::vector<std::string> ids(const Json& dps) {
    std::vector<std::string> out;
    for (const auto& [id, value] : dps.items()) out.push_back(id);
    return out;
}

TEST(SimVacuumState, StartsDockedAndFullInTheVacuumsOrder) {
    const VacuumState state(TIMING, T0);
    EXPECT_EQ(state.dps().dump(),
              R"({"1":true,"2":false,"3":"forward","5":"auto","15":"Charging","101":false,)"
              R"("102":"Standard","103":false,"104":100,"106":"no_error"})");
    // The maximum time point means that nothing is pending: a docked vacuum at 100 has nothing
    // left to charge.
    EXPECT_EQ(state.next_change(), Clock::time_point::max());
}

TEST(SimVacuumState, SetsReportWhatWasSetAndWhatFollowed) {
    struct Case {
        std::string name;
        std::vector<std::string> sets;  // applied one after another, from a docked vacuum
        std::string last_report;
        std::string status;
    };
    // Reports follow the order of the status, not of the set: "102" before "3" comes back as "3",
    // "102". They hold the ids that were set plus those that changed as a result. "2" stays true
    // on the trip home, so a new clean by "5" leaves it out, while calling the trip off reports it
    // as false.
    const std::vector<Case> cases = {
        {"work mode starts a clean",
         {R"({"5":"auto"})"},
         R"({"2":true,"5":"auto","15":"Running"})",
         "Running"},
        {"play starts a clean", {R"({"2":true})"}, R"({"2":true,"15":"Running"})", "Running"},
        {"pause stops",
         {R"({"5":"Edge"})", R"({"2":false})"},
         R"({"2":false,"15":"standby"})",
         "standby"},
        {"go home while cleaning",
         {R"({"5":"auto"})", R"({"101":true})"},
         R"({"15":"Recharge","101":true})",
         "Recharge"},
        {"cleaning again clears go home",
         {R"({"2":true})", R"({"101":true})", R"({"5":"Spot"})"},
         R"({"5":"Spot","15":"Running","101":false})",
         "Running"},
        {"calling off the trip home stops",
         {R"({"2":true})", R"({"101":true})", R"({"101":false})"},
         R"({"2":false,"15":"standby","101":false})",
         "standby"},
        {"go home when docked is echoed only", {R"({"101":true})"}, R"({"101":true})", "Charging"},
        {"an unchanged value is echoed", {R"({"103":false})"}, R"({"103":false})", "Charging"},
        {"values outside the enumerations are taken",
         {R"({"102":"Turbo","3":"up"})"},
         R"({"3":"up","102":"Turbo"})",
         "Charging"},
        {"a non-boolean play is only stored", {R"({"2":"yes"})"}, R"({"2":"yes"})", "Charging"},
        {"unknown ids join at the end",
         {R"({"999":1.5,"1":false})"},
         R"({"1":false,"999":1.5})",
         "Charging"},
        {"an empty set reports nothing", {R"({})"}, R"({})", "Charging"},
        {"a set that is not an object changes nothing", {R"([1,2])"}, R"({})", "Charging"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VacuumState state(TIMING, T0);
        Json report;
        // Each set replaces the report, so only the last one is compared; the earlier sets just
        // bring the vacuum into the state the case needs.
        for (const auto& set : c.sets) report = state.apply_set(Json::parse(set), T0);
        EXPECT_EQ(report.dump(), c.last_report);
        EXPECT_EQ(state.dps()["15"], c.status);
    }
}

TEST(SimVacuumState, UnknownIdsKeepTheirPlaceInTheStatus) {
    VacuumState state(TIMING, T0);
    // Even a null value gives an unknown id its place, and a later set of a known id does not move
    // it.
    state.apply_set(Json::parse(R"({"999":null})"), T0);
    state.apply_set(Json::parse(R"({"1":false})"), T0);
    EXPECT_EQ(ids(state.dps()), (std::vector<std::string>{"1", "2", "3", "5", "15", "101", "102",
                                                          "103", "104", "106", "999"}));
}

TEST(SimVacuumState, CleaningDrainsTheBatteryStepByStep) {
    VacuumState state(TIMING, T0);
    state.apply_set(Json::parse(R"({"5":"auto"})"), T0);
    EXPECT_EQ(state.next_change(), T0 + 1000ms);
    EXPECT_EQ(state.advance(T0 + 999ms).dump(), "{}");
    EXPECT_EQ(state.advance(T0 + 1000ms).dump(), R"({"104":99})");
    // Time that passed unobserved is caught up in one report.
    EXPECT_EQ(state.advance(T0 + 3500ms).dump(), R"({"104":97})");
    // The catch-up covered the steps at 2000 and 3000 ms, 99 to 97. The 500 ms left over still
    // count, so the next step is due at 4000 and not at 4500.
    EXPECT_EQ(state.next_change(), T0 + 4000ms);
    // Pausing 400 ms before that step drops it. On standby the battery neither drains nor charges,
    // so nothing is reported even at 10 s.
    state.apply_set(Json::parse(R"({"2":false})"), T0 + 3600ms);
    EXPECT_EQ(state.next_change(), Clock::time_point::max());
    EXPECT_EQ(state.advance(T0 + 10s).dump(), "{}");
}

TEST(SimVacuumState, AnEmptyBatteryStopsDraining) {
    VacuumState state(TIMING, T0);
    // Assigning the battery avoids draining it from 100 first. Five intervals then pass with one
    // percent left, and the level stops at 0.
    state.assign(Json::parse(R"({"104":1})"), T0);
    state.apply_set(Json::parse(R"({"2":true})"), T0);
    EXPECT_EQ(state.advance(T0 + 5s).dump(), R"({"104":0})");
    EXPECT_EQ(state.next_change(), Clock::time_point::max());
}

TEST(SimVacuumState, GoingHomeArrivesAndCharges) {
    VacuumState state(TIMING, T0);
    state.apply_set(Json::parse(R"({"5":"auto"})"), T0);
    state.advance(T0 + 2000ms);  // battery 98
    state.apply_set(Json::parse(R"({"101":true})"), T0 + 2100ms);
    // The trip is timed from the set that began it: 2100 + 3000 = 5100 ms.
    EXPECT_EQ(state.next_change(), T0 + 5100ms);
    // No drain on the way home.
    EXPECT_EQ(state.advance(T0 + 5099ms).dump(), "{}");
    EXPECT_EQ(state.advance(T0 + 5100ms).dump(), R"({"15":"Charging"})");
    // Arrival changes the status alone; "101" stays true on the dock. Charging is timed from
    // arrival, so 98 becomes 99 at 5600 and 100 at 6100.
    EXPECT_EQ(state.dps()["101"], true);
    EXPECT_EQ(state.advance(T0 + 5600ms).dump(), R"({"104":99})");
    EXPECT_EQ(state.advance(T0 + 6100ms).dump(), R"({"104":100})");
    EXPECT_EQ(state.next_change(), Clock::time_point::max());
}

TEST(SimVacuumState, CleaningAgainCancelsTheTripHome) {
    VacuumState state(TIMING, T0);
    state.apply_set(Json::parse(R"({"2":true})"), T0);
    state.apply_set(Json::parse(R"({"101":true})"), T0);
    // "2" is already true here, yet setting it again still restarts the clean. Draining counts
    // from this moment, with steps at 1100, 2100 and 3100 ms, hence 97. The trip would have ended
    // at 3000, so "Running" at 3100 shows that the arrival was dropped.
    state.apply_set(Json::parse(R"({"2":true})"), T0 + 100ms);
    EXPECT_EQ(state.advance(T0 + 3100ms).dump(), R"({"104":97})");
    EXPECT_EQ(state.dps()["15"], "Running");
}

TEST(SimVacuumState, AssignedValuesChangeWithoutConsequences) {
    VacuumState state(TIMING, T0);
    // Unlike apply_set, assign leaves "2" false although the status becomes "Running". Draining
    // still starts at the time passed in, so 50 becomes 49 one second later.
    state.assign(Json::parse(R"({"15":"Running","104":50})"), T0);
    EXPECT_EQ(state.dps()["2"], false);
    // The battery follows the status it now has.
    EXPECT_EQ(state.advance(T0 + 1000ms).dump(), R"({"104":49})");
}

}  // namespace
}  // namespace dustel::sim
