// The device connection at protocols 3.4 and 3.5, against the simulated vacuum in the same
// process: the session key agreement, status and set, devices that number replies themselves,
// a wrong key, frames that do not authenticate and frames before the key is agreed.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <ostream>

#include "sim/simulator.hpp"
#include "support/log_capture.hpp"
#include "support/loop_helpers.hpp"
#include "support/loopback.hpp"
#include "support/simulator_options.hpp"
#include "tuya/client/device.hpp"
#include "tuya/codec/errors.hpp"
#include "tuya/codec/sealed_frame.hpp"
#include "tuya/codec/session_key.hpp"

namespace dustel::test {
using namespace ::tuya;
namespace {

using namespace std::chrono_literals;

constexpr std::string_view OTHER_KEY = "fedcba9876543210";

struct Case {
    const char* name;
    ProtocolVersion version;
    std::string address;
};

// Names the case in test output; printing its bytes would read the padding.
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

class SealedDeviceTest : public ::testing::TestWithParam<Case> {
  protected:
    void start(std::function<void(sim::SimulatorOptions&)> adjust = {},
               std::string_view key = KEY) {
        sim::SimulatorOptions options = simulator_options(GetParam().address);
        options.version = GetParam().version;
        options.keep_received = true;
        if (adjust) adjust(options);
        simulator = std::make_unique<sim::Simulator>(io.get_executor(), options);
        const std::uint16_t port = simulator->start();
        device = TuyaDevice::create(io.get_executor(), "abc123", GetParam().address, key,
                                    DeviceOptions{.port = port,
                                                  .version = GetParam().version,
                                                  .connect_timeout = 2000ms,
                                                  .ping_interval = 200ms});
    }

    ReplyCallback recorder() {
        return [this](Message message, std::shared_ptr<TuyaDevice>) -> asio::awaitable<void> {
            replies.push_back(message);
            co_return;
        };
    }

    /// The commands the simulator received, in order.
    std::vector<std::uint32_t> commands() const {
        std::vector<std::uint32_t> out;
        for (const auto& frame : simulator->received()) out.push_back(frame.message.command);
        return out;
    }

    asio::io_context io;
    LogCapture logs;
    std::unique_ptr<sim::Simulator> simulator;
    std::shared_ptr<TuyaDevice> device;
    std::vector<Message> replies;
};

TEST_P(SealedDeviceTest, AgreesAKeyThenQueriesSetsAndFollowsReports) {
    start();
    run_task(io, device->async_connect(recorder()));
    ASSERT_TRUE(run_until(io, [&] { return replies.size() == 1; }));
    EXPECT_EQ(replies[0].command, Message::GET_COMMAND_NEW);
    EXPECT_EQ(device->state()["15"], "Charging");  // the whole status, in either wrapper

    run_task(io, device->async_set(Json{{"5", "auto"}}, recorder()));
    ASSERT_TRUE(run_until(io, [&] { return replies.size() == 2; }));
    EXPECT_EQ(replies[1].command, Message::SET_COMMAND_NEW);
    ASSERT_TRUE(run_until(io, [&] { return device->state()["15"] == "Running"; }));

    // The agreement first; the ping is the first frame under the session key.
    const std::vector<std::uint32_t> seen = commands();
    ASSERT_GE(seen.size(), 5u);
    EXPECT_EQ(std::vector(seen.begin(), seen.begin() + 4),
              (std::vector<std::uint32_t>{SESSION_KEY_START, SESSION_KEY_FINISH,
                                          Message::PING_COMMAND, Message::GET_COMMAND_NEW}));
    EXPECT_EQ(std::count(seen.begin(), seen.end(), Message::SET_COMMAND_NEW), 1);
    for (const auto& frame : simulator->received()) {
        if (frame.message.command == Message::SET_COMMAND_NEW) {
            EXPECT_EQ(frame.message.payload["data"]["dps"]["5"], "auto");
        }
    }
    EXPECT_EQ(simulator->invalid_frames(), 0u);
    EXPECT_EQ(logs.count_prefix("ERROR:"), 0u);
}

TEST_P(SealedDeviceTest, EveryConnectionAgreesItsOwnKey) {
    start();
    run_task(io, device->async_connect());
    run_task(io, device->async_disconnect());
    run_task(io, device->async_set(Json{{"2", false}}, recorder()));
    ASSERT_TRUE(run_until(io, [&] { return replies.size() == 1; }));
    std::size_t agreements = 0;
    for (const std::uint32_t command : commands()) agreements += command == SESSION_KEY_FINISH;
    EXPECT_EQ(agreements, 2u);
    EXPECT_EQ(simulator->connections_accepted(), 2u);
}

// Such a device answers with its own counter; each callback still fires once, for its request.
TEST_P(SealedDeviceTest, RepliesNumberedByTheDeviceAnswerTheOldestRequest) {
    start([](sim::SimulatorOptions& options) { options.own_sequence = true; });
    std::vector<std::string> fired;
    const auto named = [&](std::string name) -> ReplyCallback {
        return [&fired, name](Message, std::shared_ptr<TuyaDevice>) -> asio::awaitable<void> {
            fired.push_back(name);
            co_return;
        };
    };
    run_task(io, device->async_connect(named("status")));
    ASSERT_TRUE(run_until(io, [&] { return fired.size() == 1; }));
    run_task(io, device->async_set(Json{{"103", true}}, named("first")));
    run_for(io, 5ms);  // another millisecond, so another sequence number
    run_task(io, device->async_set(Json{{"103", false}}, named("second")));
    ASSERT_TRUE(run_until(io, [&] { return fired.size() == 3; }));
    run_for(io, 50ms);
    EXPECT_EQ(fired, (std::vector<std::string>{"status", "first", "second"}));
    EXPECT_EQ(device->handler_count(Message::SET_COMMAND_NEW), 0u);
}

TEST_P(SealedDeviceTest, WrongKeyFailsTheConnectAndSendsNothingMore) {
    for (const bool wrong_proof : {false, true}) {
        SCOPED_TRACE(wrong_proof ? "device proves another key" : "client has another key");
        start([&](sim::SimulatorOptions& options) { options.faults.wrong_key_proof = wrong_proof; },
              wrong_proof ? KEY : OTHER_KEY);
        try {
            run_task(io, device->async_connect());
            ADD_FAILURE() << "connected";
        } catch (const SessionKeyNegotiationFailed& e) {
            EXPECT_STREQ(e.what(),
                         "Session key negotiation failed: the device's answer does not match the "
                         "local key");
        }
        EXPECT_FALSE(device->connected());
        run_for(io, 50ms);
        EXPECT_EQ(simulator->received().size(), wrong_proof ? 1u : 0u);  // the start, if read
        EXPECT_EQ(simulator->open_connections(), 0u);                    // the link is closed
        for (const auto& line : logs.lines) {
            EXPECT_EQ(line.find(KEY), std::string::npos);
            EXPECT_EQ(line.find(OTHER_KEY), std::string::npos);
        }
        simulator.reset();
    }
}

// A frame that does not authenticate is dropped with an error line, like a frame with a bad
// CRC; the link stays, since no one without the key could have sent a good one.
TEST_P(SealedDeviceTest, FrameThatDoesNotAuthenticateIsDroppedAndTheLinkKept) {
    start();
    run_task(io, device->async_connect(recorder()));
    ASSERT_TRUE(run_until(io, [&] { return replies.size() == 1; }));
    sim::Faults faults;
    faults.bad_crc = 1;
    simulator->set_faults(faults);
    run_task(io, device->async_set(Json{{"2", true}}, recorder()));
    const std::string check =
        GetParam().version == VERSION_3_5 ? "Authentication tag check failed" : "HMAC check failed";
    ASSERT_TRUE(run_until(io, [&] { return logs.count_prefix("ERROR:") == 1; }));
    EXPECT_NE(logs.lines.back().find(check), std::string::npos) << logs.lines.back();
    // The acknowledgement was the spoilt frame; the report after it still arrives.
    ASSERT_TRUE(run_until(io, [&] { return device->state()["2"] == true; }));
    EXPECT_EQ(replies.size(), 1u);
    EXPECT_TRUE(device->connected());
}

// Nothing from the device can be read before the key is agreed: an early frame is skipped
// and the agreement goes on.
TEST_P(SealedDeviceTest, FrameBeforeTheAgreementIsSkipped) {
    start([](sim::SimulatorOptions& options) { options.faults.delay = 100ms; });
    bool connected = false;
    std::exception_ptr failure;
    asio::co_spawn(io, device->async_connect(), [&](std::exception_ptr e) {
        failure = e;
        connected = true;
    });
    ASSERT_TRUE(run_until(io, [&] { return simulator->received().size() == 1; }));
    const TuyaCipher cipher(KEY, GetParam().version);
    simulator->send_raw(seal_frame(GetParam().version, cipher.local_key(),
                                   {0, Message::GRATUITOUS_UPDATE, 0, R"({"dps":{"1":false}})"}));
    ASSERT_TRUE(run_until(io, [&] { return connected; }));
    EXPECT_FALSE(failure);
    EXPECT_TRUE(device->connected());
    EXPECT_EQ(logs.count("DEBUG:dustel.tuya:Ignored command 8 from abc123 (" + GetParam().address +
                         ":" + std::to_string(simulator->port()) + "): no session key yet\n"),
              1u);
    ASSERT_TRUE(run_until(io, [&] { return device->state().contains("15"); }));
    EXPECT_EQ(device->state()["1"], true);  // from the status reply, not the early frame
}

INSTANTIATE_TEST_SUITE_P(
    Versions, SealedDeviceTest,
    ::testing::Values(Case{"v34", VERSION_3_4, loopback(Block::sealed_device, 1)},
                      Case{"v35", VERSION_3_5, loopback(Block::sealed_device, 2)}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dustel::test
