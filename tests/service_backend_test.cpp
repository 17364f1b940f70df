// dusteld's backend over the vacuum service and the simulated vacuum: each of the service's
// outcomes as the bridge and the page see it, with its name and words, the state, and the watch
// of reports and links.
#include "daemon/backend/service_backend.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/backend/outcome_name.hpp"
#include "dustel/dustel.hpp"
#include "service/vacuum_service.hpp"
#include "sim/simulator.hpp"
#include "support/loop_helpers.hpp"
#include "support/loopback.hpp"
#include "support/service_fixture.hpp"
#include "support/test_vectors.hpp"
#include "tuya/client/link_keeper.hpp"

namespace dustel::test {
namespace {

using namespace std::chrono_literals;
using daemon::ServiceBackend;
using service::Outcome;
using service::WatchEvent;
using tuya::Json;

// resolve_command gives either a command or a string saying why there is none. std::get throws
// std::bad_variant_access on the string, so a name or argument outside the table fails the test
// here and nothing is sent.
service::ResolvedCommand resolved(std::string_view name, std::string argument = {}) {
    return std::get<service::ResolvedCommand>(service::resolve_command(name, std::move(argument)));
}

// WatchEvent is a variant, so a test asks this before std::get takes one alternative out.
bool is_link(const WatchEvent& event) {
    return std::holds_alternative<service::LinkEvent>(event);
}

class ServiceBackendTest : public ServiceFixture {
  protected:
    // The service has to be up first, because the backend is built on a reference to it. A test
    // that calls this in a loop passes a new host number each time, so its cases do not share an
    // address.
    void start(std::uint8_t host, sim::Faults faults = {}, bool single_client = false) {
        start_service(loopback(Block::service_backend, host), faults, single_client);
        backend.emplace(*service);
    }
    // The backend goes before the service it refers to. The looping tests call this at the end of
    // each case and gtest calls it once more after the body, so it must also work when the backend
    // is already gone.
    void TearDown() override {
        backend.reset();
        ServiceFixture::TearDown();
    }

    // Empty until start(), which can fill it anew for each case of one test.
    std::optional<ServiceBackend> backend;
};

// One case per way a command can end; what reaches the vacuum is the command table's. A command
// outside the table or its values never gets this far: it is not resolved.
TEST_F(ServiceBackendTest, EachOutcomeOfTheServiceIsTheFrontEndsOutcome) {
    const struct {
        const char* name;
        bool connect;
        sim::Faults faults;
        std::string command, argument;
        Outcome::Kind kind;
        std::string_view shown;
        std::uint32_t return_code;
        std::vector<Json> sent;
    } cases[] = {
        {"acknowledged",
         true,
         {},
         "mode",
         "Edge",
         Outcome::Kind::acknowledged,
         "acknowledged",
         0,
         {Json::parse(R"({"5":"Edge"})")}},
        {"refused",
         true,
         sim::Faults{.refuse_sets = 3},
         "home",
         "",
         Outcome::Kind::refused,
         "refused",
         3,
         {Json::parse(R"({"101":true})")}},
        {"no answer",
         true,
         sim::Faults{.silent = true},
         "find",
         "",
         Outcome::Kind::no_answer,
         "no_answer",
         0,
         {Json::parse(R"({"103":true})")}},
        {"not connected",
         false,
         {},
         "pause",
         "",
         Outcome::Kind::not_connected,
         "not_connected",
         0,
         {}},
    };
    std::uint8_t host = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(host++);
        if (c.connect) {
            run_task(io, service->async_connect());
            // The faults are set only after the vacuum has received the two messages that follow
            // connecting, so they fall on the command and not on the opening of the link.
            ASSERT_TRUE(run_until(io, [&] { return sim->received().size() == 2; }));
        }
        sim->set_faults(c.faults);
        const auto outcome = outcome_of(backend->command(resolved(c.command, c.argument)));
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->kind, c.kind);
        EXPECT_EQ(daemon::outcome_name(*outcome), c.shown);
        EXPECT_EQ(outcome->return_code, c.return_code);
        // Comparing the two truth values checks both directions: an acknowledgement has no words,
        // and every other outcome here has some.
        const std::string words = service::outcome_text(*outcome);
        EXPECT_EQ(words.empty(), c.kind == Outcome::Kind::acknowledged) << words;
        // The loop runs on a little, so that a set sent late or twice, or one sent although the
        // vacuum is not connected, would reach the simulator before the sets are compared.
        run_for(io, 20ms);
        EXPECT_EQ(sets(), c.sent);
        // Takes this case's service down so that the next start() begins afresh. If an ASSERT
        // leaves the loop early, gtest's own call does it.
        TearDown();
    }
    // What is outside the table or its values is refused where it is resolved, in words.
    const struct {
        std::string command, argument, why;
    } refused[] = {
        {"speed", "Turbo",
         "'Turbo' is not a clean speed; choose one of: No_suction, Standard, Boost_IQ, Max"},
        {"dance", "", "no command dance"},
    };
    // No service is started for these: resolving alone refuses them, and the string alternative
    // carries the reason.
    for (const auto& r : refused) {
        SCOPED_TRACE(r.command);
        const auto resolution = service::resolve_command(r.command, r.argument);
        ASSERT_TRUE(std::holds_alternative<std::string>(resolution));
        EXPECT_EQ(std::get<std::string>(resolution), r.why);
    }
}

TEST_F(ServiceBackendTest, ACommandSendsItsDataPointsAsOneSet) {
    start(10);
    run_task(io, service->async_connect());
    const auto outcome = outcome_of(backend->command(resolved("clean")));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, Outcome::Kind::acknowledged);
    // The expected list has one element, so data points spread over two sets would fail here even
    // if their values were right.
    EXPECT_EQ(sets(), std::vector<Json>{Dustel::start_cleaning_data_points()});
    EXPECT_EQ(sim->dps()["5"], "auto");
}

TEST_F(ServiceBackendTest, StateAndWatchFollowTheVacuum) {
    start(11);
    const auto before = backend->state();
    EXPECT_FALSE(before.connected);
    EXPECT_FALSE(before.last_heard);
    EXPECT_TRUE(before.dps.empty());

    std::vector<WatchEvent> events;
    // The callback writes to events by reference; events is declared before the handle and so
    // outlives it.
    auto watching = backend->watch([&](const WatchEvent& event) { events.push_back(event); });
    run_task(io, service->async_connect());
    // Connecting brings two events. The checks below count on from there: the report is events[2]
    // and the lost link is events[3].
    ASSERT_TRUE(run_until(io, [&] { return events.size() == 2; }));
    const auto now = backend->state();
    EXPECT_EQ(now.device_id, DEVICE_ID);
    EXPECT_EQ(now.address, loopback(Block::service_backend, 11));
    EXPECT_EQ(now.version.text(), "3.3");
    EXPECT_TRUE(now.connected);
    EXPECT_TRUE(now.last_heard);
    EXPECT_EQ(now.dps, sim->dps());
    EXPECT_EQ(now.named()["work_status"], "Charging");

    sim->push_report(Json::parse(R"({"104":42})"));
    ASSERT_TRUE(run_until(io, [&] { return events.size() == 3; }));
    ASSERT_FALSE(is_link(events[2]));
    // The event carries just the data point reported, not the whole state that backend->state()
    // gives.
    EXPECT_EQ(std::get<service::ReportEvent>(events[2]).dps, Json::parse(R"({"104":42})"));

    sim->close_connections();
    ASSERT_TRUE(run_until(io, [&] { return events.size() == 4; }));
    ASSERT_TRUE(is_link(events[3]));
    EXPECT_FALSE(std::get<service::LinkEvent>(events[3]).connected);
    EXPECT_FALSE(std::get<service::LinkEvent>(events[3]).reason.empty());
    EXPECT_FALSE(backend->state().connected);

    // The subscription ends with its handle.
    watching.reset();
    // A live subscription would add to events here; the count staying at 4 shows that the callback
    // is no longer called.
    report_on_a_new_link(Json::parse(R"({"104":41})"));
    EXPECT_EQ(events.size(), 4u);
}

// A command whose frame went out and whose acknowledgement was cut off, by the link ending or by
// the daemon stopping (the page and the bridge cancel their waits then), is "no answer": the
// vacuum may have carried it out. "Not connected" only for one that was never sent.
TEST_F(ServiceBackendTest, ACommandCutOffAfterItWasSentIsNoAnswer) {
    // An empty cut means that there is nothing to interrupt. Two different kinds, cancelled and
    // link_ended, share the shown name no_answer but keep their own message. The link's lambda
    // captures this, so it reads sim when called and closes the connections of the current case's
    // simulator.
    const struct {
        const char* name;
        bool connect;
        std::function<void(asio::cancellation_signal&)> cut;
        Outcome::Kind kind;
        std::string_view shown;
        std::string message;
        std::size_t sent;
    } cases[] = {
        {"the daemon stopping", true,
         [](asio::cancellation_signal& signal) { signal.emit(asio::cancellation_type::terminal); },
         Outcome::Kind::cancelled, "no_answer",
         "the wait for the vacuum's answer was ended; it may have carried the command out", 1},
        {"the link ending", true, [this](asio::cancellation_signal&) { sim->close_connections(); },
         Outcome::Kind::link_ended, "no_answer",
         "the link to the vacuum ended before it answered; it may have carried the command out", 1},
        {"never sent",
         false,
         {},
         Outcome::Kind::not_connected,
         "not_connected",
         "the vacuum is not connected",
         0},
    };
    std::uint8_t host = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(host++);
        if (c.connect) {
            run_task(io, service->async_connect());
            ASSERT_TRUE(run_until(io, [&] { return sim->received().size() == 2; }));
            // The vacuum takes the set and stays silent.
            sim->set_faults(sim::Faults{.silent = true});
        }
        asio::cancellation_signal signal;
        std::optional<Outcome> outcome;
        // Spawned by hand, because the test has to act while the command is still waiting. Binding
        // the slot is what lets signal.emit reach the coroutine.
        asio::co_spawn(io, backend->command(resolved("home")),
                       asio::bind_cancellation_slot(
                           signal.slot(), [&](std::exception_ptr failure, Outcome result) {
                               // Even a cancelled command must end with an Outcome, not with an
                               // exception.
                               EXPECT_FALSE(failure);
                               outcome = std::move(result);
                           }));
        if (c.cut) {
            // Cutting before the set has arrived could catch a command that was never sent, which
            // is a different outcome.
            ASSERT_TRUE(run_until(io, [&] { return sets().size() == 1; }));
            c.cut(signal);
        }
        ASSERT_TRUE(run_until(
            io, [&] { return outcome.has_value(); }, 1s));
        EXPECT_EQ(outcome->kind, c.kind);
        EXPECT_EQ(daemon::outcome_name(*outcome), c.shown);
        EXPECT_EQ(service::outcome_text(*outcome), c.message);
        EXPECT_EQ(sets().size(), c.sent);
        TearDown();
    }
}

// Connections the vacuum takes and closes at once, busy with another client, or takes and says
// nothing on, are no link: the front ends hear of no change, however often the keeper tries,
// and of one once the vacuum answers.
TEST_F(ServiceBackendTest, ConnectionsTheVacuumDoesNotAnswerOnAreNoLinkChange) {
    const struct {
        const char* name;
        bool busy;
        sim::Faults faults;
    } cases[] = {
        {"busy with another client", true, {}},
        {"says nothing", false, sim::Faults{.silent = true}},
    };
    std::uint8_t host = 30;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(host, c.faults, c.busy);
        // The other client must hold the only place before the keeper starts, or the keeper would
        // get it. The blocking connect returns although the simulator runs on this same loop,
        // since the kernel completes the handshake; run_until then lets the simulator accept it.
        asio::ip::tcp::socket other(io);
        if (c.busy) {
            other.connect(
                {asio::ip::make_address(loopback(Block::service_backend, host)), sim->port()});
            ASSERT_TRUE(run_until(io, [&] { return sim->open_connections() == 1; }));
        }
        std::vector<service::LinkEvent> links;
        auto watching = backend->watch([&](const WatchEvent& event) {
            if (is_link(event)) links.push_back(std::get<service::LinkEvent>(event));
        });
        tuya::LinkKeeperOptions options;
        // Short waits without jitter let several tries pass quickly. A silent vacuum costs each
        // try up to the reply timeout of 100 ms.
        options.backoff = {.initial = 20ms, .cap = 40ms, .healthy = 60s, .jitter = 0.0};
        options.reply_timeout = 100ms;
        auto keeper = std::make_unique<tuya::LinkKeeper>(vacuum, options);
        std::size_t retries = 0;
        const auto told = keeper->on_event([&](const tuya::KeeperEvent& event) {
            retries += event.kind == tuya::KeeperEvent::Kind::retrying;
        });
        keeper->start();
        ASSERT_TRUE(run_until(io, [&] { return retries >= 4; }));
        // At the fourth retry at least three of the keeper's connections have reached the vacuum.
        // The busy case adds the other client's own, so it needs 1 + 3 = 4. Accepted and refused
        // are summed, so it does not matter which way the simulator counts a connection it closes
        // at once.
        EXPECT_GE(sim->connections_accepted() + sim->connections_refused(),
                  (c.busy ? 1u : 0u) + 3u);
        EXPECT_TRUE(links.empty());
        EXPECT_FALSE(backend->state().connected);

        // Each case needs one of these two: closing the other client frees the place, and clearing
        // the faults makes the vacuum answer. Closing a socket that was never opened does nothing.
        other.close();
        sim->set_faults({});
        ASSERT_TRUE(run_until(io, [&] { return !links.empty(); }));
        // Longer than the 40 ms cap on the backoff, so a further try that reported a second change
        // would show up in the count.
        run_for(io, 50ms);
        ASSERT_EQ(links.size(), 1u);
        EXPECT_TRUE(links[0].connected);
        EXPECT_TRUE(backend->state().connected);
        // The keeper works on the fixture's vacuum and the watch on its backend, so both end
        // before TearDown.
        keeper->stop();
        keeper.reset();
        watching.reset();
        TearDown();
        ++host;
    }
}

}  // namespace
}  // namespace dustel::test
