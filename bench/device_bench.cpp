// A set request and its acknowledgement over loopback, against the in-process simulated vacuum.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "sim/simulator.hpp"
#include "tuya/client/device.hpp"
#include "tuya/codec/log.hpp"

namespace {

using tuya::Json;
using tuya::Message;
using tuya::TuyaDevice;

void BM_SetRoundTrip(benchmark::State& state) {
    // The reports that follow each acknowledgement would log their state at INFO; the
    // benchmark measures the protocol, not the terminal.
    tuya::log::configure(tuya::log::Level::error);
    asio::io_context io;
    dustel::sim::SimulatorOptions options;
    options.address = "127.0.8.1";
    options.port = 0;
    options.device_id = "bench";
    options.local_key = "0123456789abcdef";
    options.log_frames = false;
    options.keep_received = false;
    dustel::sim::Simulator simulator(io.get_executor(), options);
    const auto port = simulator.start();
    auto device =
        TuyaDevice::create(io.get_executor(), "bench", "127.0.8.1", "0123456789abcdef", port);

    bool acknowledged = false;
    const tuya::ReplyCallback on_ack = [&](Message,
                                           std::shared_ptr<TuyaDevice>) -> asio::awaitable<void> {
        acknowledged = true;
        co_return;
    };
    const auto round_trip = [&](Json dps) {
        acknowledged = false;
        asio::co_spawn(io, device->async_set(std::move(dps), on_ack), asio::detached);
        while (!acknowledged) io.run_one();
    };
    round_trip(Json{{"2", true}});  // connects
    bool value = false;
    for (auto _ : state) {
        round_trip(Json{{"2", value}});
        value = !value;
    }
    state.SetItemsProcessed(state.iterations());
    simulator.stop();
}
BENCHMARK(BM_SetRoundTrip)->UseRealTime();

}  // namespace
