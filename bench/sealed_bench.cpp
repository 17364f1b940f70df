// Protocols 3.4 and 3.5: sealing a set frame, opening a report, and agreeing a session key with
// the in-process simulated vacuum over loopback.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "sim/simulator.hpp"
#include "tuya/client/device.hpp"
#include "tuya/codec/device_view.hpp"
#include "tuya/codec/frame_key.hpp"
#include "tuya/codec/json_writer.hpp"
#include "tuya/codec/log.hpp"
#include "tuya/codec/message.hpp"
#include "tuya/codec/payloads.hpp"
#include "tuya/codec/sealed_frame.hpp"

namespace {

using tuya::Json;
using tuya::Message;

constexpr std::string_view KEY = "0123456789abcdef";
constexpr std::string_view SESSION_KEY = "fedcba9876543210";

// Offers a fixed session key beside the cipher, so frames can be sealed and opened without a key
// agreement first. The cipher is built from KEY and the session from SESSION_KEY, so the two keys
// differ.
class SessionDevice final : public tuya::DeviceView {
  public:
    explicit SessionDevice(tuya::ProtocolVersion version) : cipher_(KEY, version) {}
    const tuya::TuyaCipher& cipher() const override { return cipher_; }
    std::string display() const override { return "bench (127.0.0.1:6668)"; }
    const tuya::FrameKey* session_key() const override { return &session_; }

  private:
    tuya::TuyaCipher cipher_;
    tuya::FrameKey session_{tuya::crypto::bytes_of(SESSION_KEY)};
};

void encode_set(benchmark::State& state, tuya::ProtocolVersion version) {
    const SessionDevice device(version);
    const Json dps = {{"2", false}};
    // Payload, sealing and copying out the bytes are all timed; the device and its keys are made
    // once, before the loop.
    for (auto _ : state) {
        const Message message(Message::SET_COMMAND_NEW, tuya::set_payload_new(1700000000, dps),
                              std::nullopt, &device);
        benchmark::DoNotOptimize(message.bytes());
    }
    state.SetItemsProcessed(state.iterations());
}

// A report of a whole vacuum state, as such a device pushes it: return code, version header.
void decode_report(benchmark::State& state, tuya::ProtocolVersion version) {
    const SessionDevice device(version);
    const Json dps = {{"1", true},       {"2", true},        {"3", "forward"},    {"5", "auto"},
                      {"15", "Running"}, {"101", false},     {"102", "Standard"}, {"103", false},
                      {"104", 87},       {"106", "no_error"}};
    // The explicit length of 12 is needed because the header contains zero bytes, at the first of
    // which a plain C string would end.
    const std::string plain = version.text() + std::string("\0\0\xc3\xa5\0\0\0\x01\0\0\0\x0c", 12) +
                              tuya::compact_json(tuya::Json{
                                  {"protocol", 4}, {"t", 1700000000}, {"data", {{"dps", dps}}}});
    const std::string frame =
        tuya::seal_frame(version, *device.session_key(), {7, Message::GRATUITOUS_UPDATE, 0, plain});
    // Here the data points lie under "data", one level deeper than in a 3.3 report. Finding all
    // ten proves that the frame opens under the session key before the timing starts.
    if (Message::from_bytes(frame, &device.cipher(), device.session_key())
            .payload["data"]["dps"]
            .size() != 10) {
        state.SkipWithError("report did not decode");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            Message::from_bytes(frame, &device.cipher(), device.session_key()));
    }
    state.SetItemsProcessed(state.iterations());
}

// BENCHMARK registers a function that takes only the state, so each wrapper fixes the protocol
// version for the shared body.
void BM_EncodeSetFrame34(benchmark::State& state) {
    encode_set(state, tuya::VERSION_3_4);
}
void BM_EncodeSetFrame35(benchmark::State& state) {
    encode_set(state, tuya::VERSION_3_5);
}
void BM_DecodeReportFrame34(benchmark::State& state) {
    decode_report(state, tuya::VERSION_3_4);
}
void BM_DecodeReportFrame35(benchmark::State& state) {
    decode_report(state, tuya::VERSION_3_5);
}
BENCHMARK(BM_EncodeSetFrame34);
BENCHMARK(BM_EncodeSetFrame35);
BENCHMARK(BM_DecodeReportFrame34);
BENCHMARK(BM_DecodeReportFrame35);

// One connect: the TCP handshake on loopback and, from 3.4 on, the three frames of the key
// agreement. The 3.3 connect is the baseline that shows what the agreement adds.
void connect(benchmark::State& state, tuya::ProtocolVersion version) {
    tuya::log::configure(tuya::log::Level::error);
    asio::io_context io;
    dustel::sim::SimulatorOptions options;
    options.address = "127.0.8.2";
    // With port 0 the system picks a free port; start() returns the one the device has to connect
    // to.
    options.port = 0;
    options.device_id = "bench";
    options.local_key = std::string(KEY);
    options.version = version;
    options.log_frames = false;
    options.keep_received = false;
    // The simulator and the device share one io_context, so the loop below drives both ends of the
    // connection on this thread.
    dustel::sim::Simulator simulator(io.get_executor(), options);
    const auto port = simulator.start();
    auto device = tuya::TuyaDevice::create(io.get_executor(), "bench", "127.0.8.2", KEY, port,
                                           std::nullopt, version);
    for (auto _ : state) {
        bool connected = false;
        // A failed connect is rethrown out of run_one() and ends the run, instead of leaving the
        // loop waiting for a flag that is never set. The handler refers to the local flag, which
        // the loop keeps alive until the handler has run.
        asio::co_spawn(io, device->async_connect(), [&](std::exception_ptr failure) {
            if (failure) std::rethrow_exception(failure);
            connected = true;
        });
        while (!connected) io.run_one();
        // The disconnect must not count as part of a connect, so it runs with the clock stopped.
        // The next iteration then starts from a closed connection.
        state.PauseTiming();
        asio::co_spawn(io, device->async_disconnect(), asio::detached);
        // Clears a stopped state, in which run_for() would return at once without running a
        // handler. The millisecond gives both ends time to handle the disconnect.
        io.restart();
        io.run_for(std::chrono::milliseconds(1));
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations());
    simulator.stop();
}

void BM_Connect33(benchmark::State& state) {
    connect(state, tuya::VERSION_3_3);
}
void BM_ConnectAndAgreeKey34(benchmark::State& state) {
    connect(state, tuya::VERSION_3_4);
}
void BM_ConnectAndAgreeKey35(benchmark::State& state) {
    connect(state, tuya::VERSION_3_5);
}
// Wall-clock time is measured because part of a connect is spent waiting on sockets, which CPU
// time would leave out.
BENCHMARK(BM_Connect33)->UseRealTime();
BENCHMARK(BM_ConnectAndAgreeKey34)->UseRealTime();
BENCHMARK(BM_ConnectAndAgreeKey35)->UseRealTime();

}  // namespace
