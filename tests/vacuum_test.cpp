// The vacuum model: enumerations, accessors and commands, against a scripted device.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "dustel/dustel.hpp"
#include "sim/simulator.hpp"
#include "support/encrypted_frame.hpp"
#include "support/loop_helpers.hpp"
#include "support/loopback.hpp"
#include "support/scripted_peer.hpp"
#include "support/simulator_options.hpp"

namespace dustel {
namespace {

using test::Block;
using test::encrypted_frame;
using test::loopback;
using test::run_task;
using test::run_until;
using tuya::Json;
using tuya::Message;

// The device's texts follow no single rule of case or underscores ("auto", "Nosweep", "Boost_IQ",
// "N_enough_pow"), so each is compared letter for letter; none can be worked out from its
// constant's name.
TEST(Enumerations, ValuesAreTheDevicesTexts) {
    EXPECT_EQ(WorkMode::AUTO.value(), "auto");
    EXPECT_EQ(WorkMode::NO_SWEEP.value(), "Nosweep");
    EXPECT_EQ(WorkMode::SMALL_ROOM.value(), "SmallRoom");
    EXPECT_EQ(Direction::BACKWARD.value(), "backward");
    EXPECT_EQ(WorkStatus::STAND_BY.value(), "standby");
    EXPECT_EQ(WorkStatus::RECHARGE_NEEDED.value(), "Recharge");
    EXPECT_EQ(CleanSpeed::BOOST_IQ.value(), "Boost_IQ");
    EXPECT_EQ(ErrorCode::NOT_ENOUGH_POWER.value(), "N_enough_pow");
    EXPECT_EQ(ErrorCode::members().size(), 9u);
    EXPECT_EQ(WorkStatus::members().size(), 6u);
    EXPECT_EQ(std::string(CleanSpeed::MAX), "Max");  // the text form is the value
    EXPECT_EQ(enum_from_value<WorkStatus>("Charging"), WorkStatus::CHARGING);
    EXPECT_EQ(enum_from_value<WorkStatus>("Charging").name(), "CHARGING");
    try {
        // The lookup is by exact text: "auto" is a value, "AUTO" only the constant's name, so the
        // call must throw. Reaching the next line means it did not.
        enum_from_value<WorkMode>("AUTO");  // names are not values
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "'AUTO' is not a valid WorkMode");
    }
}

class VacuumTest : public ::testing::Test {
  protected:
    // The peer is built on io, so io has to be declared before it; the vacuum is created in the
    // body, once the peer can tell its address and port.
    VacuumTest() : peer(io, loopback(Block::vacuum, 1)) {
        // Both are set before the connection is made, so the peer already answers when the first
        // frames arrive.
        peer.acknowledge_sets = true;
        peer.answer_pings = true;
        vacuum =
            Dustel::create(io.get_executor(), "abc123", peer.address(), test::KEY, peer.port());
        run_task(io, vacuum->async_connect());
        // Waits until the peer has taken two frames on its first link, so that a test body starts
        // after the opening exchange. EXPECT is used since a constructor cannot contain ASSERT,
        // which returns.
        EXPECT_TRUE(run_until(
            io, [&] { return !peer.links.empty() && peer.links[0]->frames.size() >= 2; }));
    }

    // Sends one report on the peer's first link and runs the loop until the vacuum's state shows
    // it. The ASSERT leaves only this helper, not the test that called it.
    void report(const std::string& dps) {
        peer.write(0, encrypted_frame(0, 8, R"({"devId":"abc123","dps":)" + dps + "}"));
        ASSERT_TRUE(run_until(io, [&] {
            // Dropping the outer braces turns {"15":"Dancing"} into "15":"Dancing", which is
            // looked for in the dumped state. The argument must therefore be compact JSON, and its
            // data points must stand side by side in the state in the same order.
            return vacuum->state().dump().find(dps.substr(1, dps.size() - 2)) != std::string::npos;
        }));
    }

    /// The data points of the sets the peer received, in order.
    std::vector<std::string> sets() {
        std::vector<std::string> out;
        // Only the first link is read, and at() throws if the peer has none. Other frames, such as
        // those of the opening exchange, are passed over.
        for (const auto& frame : peer.links.at(0)->frames)
            if (frame.command == Message::SET_COMMAND) out.push_back(frame.payload["dps"].dump());
        return out;
    }

    // This waits for at least n sets; that there are no others shows only when the caller compares
    // the whole list.
    bool sets_arrive(std::size_t n) {
        return run_until(io, [&] { return sets().size() >= n; });
    }

    // Declared first, so destroyed last: the peer and the vacuum both run on this context and must
    // go before it.
    asio::io_context io;
    test::ScriptedPeer peer;
    std::shared_ptr<Dustel> vacuum;
};

TEST_F(VacuumTest, AccessorsReadTheLastReport) {
    EXPECT_FALSE(Dustel::battery_level.get(*vacuum));  // not reported yet
    EXPECT_FALSE(Dustel::work_status.get(*vacuum));
    report(R"({"15":"Charging","104":87,"101":null,"2":true})");
    EXPECT_EQ(Dustel::work_status.get(*vacuum), WorkStatus::CHARGING);
    EXPECT_EQ(Dustel::battery_level.get(*vacuum), Json(87));
    EXPECT_EQ(Dustel::play_pause.get(*vacuum), Json(true));
    EXPECT_FALSE(Dustel::go_home.get(*vacuum));  // null reads as nothing
    // A text outside the enumeration is an error for the reader, unlike a missing or null data
    // point, which reads as nothing.
    report(R"({"15":"Dancing"})");
    EXPECT_THROW(Dustel::work_status.get(*vacuum), std::invalid_argument);
    report(R"({"106":"Wheel_stuck"})");
    EXPECT_EQ(Dustel::error_code.get(*vacuum), ErrorCode::WHEEL_STUCK);
}

TEST_F(VacuumTest, AccessorWritesGoThroughSetRequests) {
    // Neither refused write reaches the device: the list compared below begins with the 102 of
    // clean_speed.
    EXPECT_THROW(Dustel::battery_level.set(*vacuum, 50), AttributeError);
    try {
        Dustel::work_status.set(*vacuum, WorkStatus::RUNNING);
        ADD_FAILURE();
    } catch (const AttributeError& e) {
        EXPECT_STREQ(e.what(), "can't set attribute");
    }
    Dustel::clean_speed.set(*vacuum, CleanSpeed::MAX);
    Dustel::go_home.set(*vacuum, true);
    Dustel::direction.set(*vacuum, Json{{"odd", 1}});  // other values go as their text
    // set() is not awaited, so the frames leave only while the loop runs; comparing before this
    // wait would find too few.
    ASSERT_TRUE(sets_arrive(3));
    EXPECT_EQ(sets(), (std::vector<std::string>{R"({"102":"Max"})", R"({"101":true})",
                                                R"({"3":"{'odd': 1}"})"}));
    // By now the peer has received the new speed, but it has sent no report of 102, so the
    // accessor still reads nothing.
    EXPECT_FALSE(Dustel::clean_speed.get(*vacuum));  // only a report changes the map
}

TEST_F(VacuumTest, CommandsSendOneDataPointEach) {
    int acknowledged = 0;
    // Passed to async_play alone, so of the nine commands below just one may raise the counter.
    const tuya::ReplyCallback count =
        [&](Message, std::shared_ptr<tuya::TuyaDevice>) -> asio::awaitable<void> {
        ++acknowledged;
        co_return;
    };
    // The vacuum and the callback are parameters, not captures: parameters are copied into the
    // coroutine's frame and stay valid across every co_await.
    run_task(io, [](std::shared_ptr<Dustel> v, tuya::ReplyCallback cb) -> asio::awaitable<void> {
        co_await v->async_play(cb);
        co_await v->async_pause();
        co_await v->async_start_cleaning();
        co_await v->async_go_home();
        // The mode may be given as plain text or as a constant; both go out as the device's text
        // under 5.
        co_await v->async_set_work_mode("Edge");
        co_await v->async_set_work_mode(WorkMode::SMALL_ROOM);
        co_await v->async_find_robot();
        co_await v->async_set_clean_speed(CleanSpeed::BOOST_IQ);
        co_await v->async_move(Direction::LEFT);
    }(vacuum, count));
    ASSERT_TRUE(sets_arrive(9));
    EXPECT_EQ(sets(), (std::vector<std::string>{
                          R"({"2":true})", R"({"2":false})", R"({"5":"auto"})", R"({"101":true})",
                          R"({"5":"Edge"})", R"({"5":"SmallRoom"})", R"({"103":true})",
                          R"({"102":"Boost_IQ"})", R"({"3":"left"})"}));
    // The reply to the first command may be handled after the ninth set is seen, so the loop runs
    // on until the callback has counted it.
    ASSERT_TRUE(run_until(io, [&] { return acknowledged == 1; }));
}

// Against the simulated vacuum, whose state moves as a vacuum's does.
TEST(VacuumWithSimulator, CommandsChangeWhatTheAccessorsRead) {
    using namespace std::chrono_literals;
    asio::io_context io;
    const std::string address = loopback(Block::vacuum, 2);
    sim::SimulatorOptions options = test::simulator_options(address);
    // Short enough that the drive back to the dock ends within the waits below, yet long enough
    // for the returning state to be seen first.
    options.timing.recharge_duration = 100ms;
    sim::Simulator simulator(io.get_executor(), options);
    const auto port = simulator.start();
    auto vacuum = Dustel::create(io.get_executor(), "abc123", address, test::KEY, port);

    run_task(io, vacuum->async_connect());
    // A finished connect does not mean that the state has come in; the accessors have a value only
    // after the first report.
    ASSERT_TRUE(run_until(io, [&] { return Dustel::work_status.get(*vacuum).has_value(); }));
    EXPECT_EQ(Dustel::work_status.get(*vacuum), WorkStatus::CHARGING);
    EXPECT_EQ(Dustel::battery_level.get(*vacuum), Json(100));
    EXPECT_EQ(Dustel::error_code.get(*vacuum), ErrorCode::NO_ERROR);
    EXPECT_EQ(Dustel::work_mode.get(*vacuum), WorkMode::AUTO);

    run_task(io, vacuum->async_start_cleaning());
    ASSERT_TRUE(
        run_until(io, [&] { return Dustel::work_status.get(*vacuum) == WorkStatus::RUNNING; }));
    Dustel::clean_speed.set(*vacuum, CleanSpeed::MAX);
    ASSERT_TRUE(run_until(io, [&] { return Dustel::clean_speed.get(*vacuum) == CleanSpeed::MAX; }));
    run_task(io, vacuum->async_go_home());
    // The returning state has to be caught before the 100 ms are over, as the simulator then goes
    // on to Charging by itself.
    ASSERT_TRUE(run_until(
        io, [&] { return Dustel::work_status.get(*vacuum) == WorkStatus::RECHARGE_NEEDED; }));
    EXPECT_EQ(Dustel::go_home.get(*vacuum), Json(true));
    // The vacuum arrives at its dock by itself and reports it.
    ASSERT_TRUE(
        run_until(io, [&] { return Dustel::work_status.get(*vacuum) == WorkStatus::CHARGING; }));
    run_task(io, vacuum->async_disconnect());
}

}  // namespace
}  // namespace dustel
