// The vacuum service over the simulated vacuum: how a set ends (acknowledged, refused, no answer,
// link ended, not connected, invalid argument, cancelled), the query, and the watch stream of
// reports and link changes. Each test on its own address of the service block.
#include "service/vacuum_service.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/simulator.hpp"
#include "support/loop_helpers.hpp"
#include "support/loopback.hpp"
#include "support/service_fixture.hpp"
#include "support/test_vectors.hpp"

namespace dustel::test {
namespace {

using namespace std::chrono_literals;
using service::Outcome;
using service::VacuumService;
using tuya::Json;

class VacuumServiceTest : public ServiceFixture {
  protected:
    void start(std::uint8_t host, sim::Faults faults = {}) {
        start_service(loopback(Block::service, host), faults);
    }
};

TEST_F(VacuumServiceTest, SetEndsInOneOutcomeForEachWayItCanGo) {
    struct Case {
        const char* name;
        sim::Faults faults;
        Outcome::Kind kind;
        std::uint32_t return_code;
    };
    sim::Faults refusing;
    refusing.refuse_sets = 3;
    sim::Faults silent;
    silent.silent = true;
    // The connect delivers the status query and a ping; the set is the third frame, and the
    // connection ends without its answer.
    sim::Faults closing;
    closing.close_after = 3;
    const Case cases[] = {
        {"accepted", {}, Outcome::Kind::acknowledged, 0},
        {"refused", refusing, Outcome::Kind::refused, 3},
        {"unanswered", silent, Outcome::Kind::no_answer, 0},
        {"closed at the set", closing, Outcome::Kind::link_ended, 0},
    };
    std::uint8_t host = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(host++);
        run_task(io, service->async_connect());
        ASSERT_TRUE(run_until(io, [&] { return sim->received().size() == 2; }));
        sim->set_faults(c.faults);
        const auto outcome = outcome_of(service->async_set(Json::parse(R"({"5":"Edge"})")));
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->kind, c.kind);
        EXPECT_EQ(outcome->dps, Json::parse(R"({"5":"Edge"})"));
        EXPECT_EQ(outcome->return_code, c.return_code);
        const bool answered =
            c.kind == Outcome::Kind::acknowledged || c.kind == Outcome::Kind::refused;
        EXPECT_EQ(outcome->reply.has_value(), answered);
        if (answered) {
            EXPECT_EQ(outcome->reply->command, tuya::Message::SET_COMMAND);
        }
        EXPECT_EQ(outcome->waited, c.kind == Outcome::Kind::no_answer ? 200ms : 0ms);
        EXPECT_EQ(sets(), std::vector<Json>{Json::parse(R"({"5":"Edge"})")});
        if (c.kind == Outcome::Kind::acknowledged || c.kind == Outcome::Kind::refused) {
            EXPECT_EQ(sim->dps()["5"], c.kind == Outcome::Kind::acknowledged ? "Edge" : "auto");
        }
        TearDown();
    }
}

// Nothing goes out, and no connection is made, for a set that cannot be sent.
TEST_F(VacuumServiceTest, NothingIsSentWhileDisconnectedOrForAnInvalidCommand) {
    start(10);
    const struct {
        const char* name;
        bool connect;
        std::string command, argument;
        Outcome::Kind kind;
        std::string reason;
    } cases[] = {
        {"not connected", false, "home", "", Outcome::Kind::not_connected, ""},
        {"argument outside its enumeration", true, "mode", "Bogus", Outcome::Kind::invalid_argument,
         "'Bogus' is not a work mode; choose one of: auto, Nosweep, SmallRoom, Edge, Spot"},
        {"no such command", true, "dance", "", Outcome::Kind::invalid_argument, "no command dance"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.connect) {
            run_task(io, service->async_connect());
            ASSERT_TRUE(run_until(io, [&] { return sim->connections_accepted() == 1; }));
        }
        const std::size_t accepted = sim->connections_accepted();
        // A command is checked where it is resolved: one outside the table never reaches the
        // service.
        auto resolution = service::resolve_command(c.command, c.argument);
        if (const auto* reason = std::get_if<std::string>(&resolution)) {
            EXPECT_EQ(c.kind, Outcome::Kind::invalid_argument);
            EXPECT_EQ(*reason, c.reason);
        } else {
            const auto outcome =
                outcome_of(service->async_command(std::get<service::ResolvedCommand>(resolution)));
            ASSERT_TRUE(outcome);
            EXPECT_EQ(outcome->kind, c.kind);
            EXPECT_EQ(outcome->reason, c.reason);
            EXPECT_FALSE(outcome->reply);
        }
        run_for(io, 20ms);
        EXPECT_EQ(sim->connections_accepted(), accepted);
        EXPECT_TRUE(sets().empty());
    }
    // A command by name sends the model's data points.
    const auto mode = outcome_of(service->async_command(
        std::get<service::ResolvedCommand>(service::resolve_command("mode", "Spot"))));
    ASSERT_TRUE(mode);
    EXPECT_EQ(mode->kind, Outcome::Kind::acknowledged);
    EXPECT_EQ(sets(), std::vector<Json>{Json::parse(R"({"5":"Spot"})")});
}

TEST_F(VacuumServiceTest, CancelEndsAWaitAtOnce) {
    sim::Faults silent;
    silent.silent = true;
    start(11, silent);
    service.emplace(vacuum, service::ServiceOptions{5s});
    run_task(io, service->async_connect());
    std::optional<Outcome> outcome;
    asio::co_spawn(io, service->async_set(Json::parse(R"({"101":true})")),
                   [&](std::exception_ptr, Outcome result) { outcome = std::move(result); });
    ASSERT_TRUE(run_until(io, [&] { return sets().size() == 1; }));
    service->cancel();
    ASSERT_TRUE(run_until(
        io, [&] { return outcome.has_value(); }, 1s));
    EXPECT_EQ(outcome->kind, Outcome::Kind::cancelled);
}

// The query connects when disconnected, and answers with the reported state; the state then
// says where the vacuum is and when it was last heard.
TEST_F(VacuumServiceTest, QueryConnectsAndStateSaysWhatIsKnown) {
    start(12);
    EXPECT_FALSE(service->state().connected);
    EXPECT_FALSE(service->state().last_heard);
    bool sent = false;
    const auto outcome = outcome_of(service->async_query([&] { sent = true; }));
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(sent);
    EXPECT_EQ(outcome->kind, Outcome::Kind::acknowledged);
    EXPECT_EQ(outcome->dps, sim->dps());
    const service::VacuumState state = service->state();
    EXPECT_EQ(state.device_id, DEVICE_ID);
    EXPECT_EQ(state.address, loopback(Block::service, 12));
    EXPECT_EQ(state.port, sim->port());
    EXPECT_EQ(state.version, tuya::VERSION_3_3);
    EXPECT_TRUE(state.connected);
    EXPECT_TRUE(state.last_heard);
    EXPECT_EQ(state.dps, sim->dps());
    EXPECT_EQ(state.named()["work_status"], "Charging");
    // Asked again while connected, it queries on the same connection.
    const auto again = outcome_of(service->async_query());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->kind, Outcome::Kind::acknowledged);
    EXPECT_EQ(sim->connections_accepted(), 1u);
}

TEST_F(VacuumServiceTest, WatchTellsReportsAndLinkChangesUntilItsHandleGoes) {
    start(13);
    const std::size_t handlers = vacuum->handler_count(tuya::Message::GRATUITOUS_UPDATE);
    std::vector<service::WatchEvent> events;
    auto watching =
        service->watch([&](const service::WatchEvent& event) { events.push_back(event); });
    // The link comes up, and the connect's status reply is a report of the whole state.
    run_task(io, service->async_connect());
    ASSERT_TRUE(run_until(io, [&] { return events.size() == 2; }));
    const bool report_first = std::holds_alternative<service::ReportEvent>(events[0]);
    const auto* first = std::get_if<service::ReportEvent>(&events[report_first ? 0 : 1]);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->dps, sim->dps());
    EXPECT_TRUE(first->whole);
    const auto* up = std::get_if<service::LinkEvent>(&events[report_first ? 1 : 0]);
    ASSERT_TRUE(up);
    EXPECT_TRUE(up->connected);

    sim->push_report(Json::parse(R"({"104":42})"));
    ASSERT_TRUE(run_until(io, [&] { return events.size() == 3; }));
    const auto* report = std::get_if<service::ReportEvent>(&events[2]);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->dps, Json::parse(R"({"104":42})"));
    EXPECT_FALSE(report->whole);
    EXPECT_LE(std::chrono::system_clock::now() - report->time, 5s);

    sim->close_connections();
    ASSERT_TRUE(run_until(io, [&] { return events.size() == 4; }));
    const auto* down = std::get_if<service::LinkEvent>(&events[3]);
    ASSERT_TRUE(down);
    EXPECT_FALSE(down->connected);
    EXPECT_FALSE(down->reason.empty());

    // Without the handle nothing more is told, and the device's table is as before.
    watching.reset();
    EXPECT_EQ(vacuum->handler_count(tuya::Message::GRATUITOUS_UPDATE), handlers);
    report_on_a_new_link(Json::parse(R"({"104":41})"));
    EXPECT_EQ(events.size(), 4u);
}

}  // namespace
}  // namespace dustel::test
