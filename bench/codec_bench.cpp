// Frame encoding and decoding, the work done for every frame sent and received.
#include <benchmark/benchmark.h>

#include "tuya/codec/crc.hpp"
#include "tuya/codec/device_view.hpp"
#include "tuya/codec/message.hpp"
#include "tuya/codec/payloads.hpp"

namespace {

using tuya::Json;
using tuya::Message;

// Gives a Message the device it encodes for without opening a socket. The benchmarks build it once
// before their loops, so setting up the cipher is not timed.
class BenchDevice final : public tuya::DeviceView {
  public:
    const tuya::TuyaCipher& cipher() const override { return cipher_; }
    std::string display() const override { return "bench (127.0.0.1:6668)"; }

  private:
    tuya::TuyaCipher cipher_{"0123456789abcdef", tuya::VERSION_3_3};
};

void BM_EncodeSetFrame(benchmark::State& state) {
    const BenchDevice device;
    const Json dps = {{"2", false}};
    for (auto _ : state) {
        // The payload is built inside the loop, so the time covers building it as well as encoding
        // the frame. The fixed timestamp keeps the input the same in each iteration.
        const Message message(Message::SET_COMMAND,
                              tuya::set_payload("bf0123456789abcdefgh", 1700000000, dps),
                              std::nullopt, &device);
        benchmark::DoNotOptimize(message.bytes());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeSetFrame);

// A 3.3 report of a whole vacuum state, as a device pushes it: return code, "3.3" prefix.
std::string report_frame(const BenchDevice& device) {
    const Json report = {{"devId", "bf0123456789abcdefgh"},
                         {"dps",
                          {{"1", true},
                           {"2", true},
                           {"3", "forward"},
                           {"5", "auto"},
                           {"15", "Running"},
                           {"101", false},
                           {"102", "Standard"},
                           {"103", false},
                           {"104", 87},
                           {"106", "no_error"}}}};
    const std::string frame = Message(Message::GRATUITOUS_UPDATE, report, 7, &device).bytes();
    // Insert the return code word a device puts after the header, and redo length and CRC.
    std::string with_code =
        frame.substr(0, 16) + std::string(4, '\0') + frame.substr(16, frame.size() - 24);
    // The length counts what follows the 16-byte header, including the 8 bytes of CRC and suffix
    // still to be appended: 36 bytes so far give 36 - 16 + 8 = 28, stored high byte first as 00 00
    // 00 1C.
    const auto length = static_cast<std::uint32_t>(with_code.size() - 16 + 8);
    for (int i = 0; i < 4; ++i) with_code[12 + i] = static_cast<char>(length >> (24 - 8 * i));
    // The CRC covers the header too, so it must be taken after the new length is written and
    // before the trailer is appended.
    const std::uint32_t crc = tuya::crc(with_code);
    for (int i = 0; i < 4; ++i) with_code += static_cast<char>(crc >> (24 - 8 * i));
    with_code += tuya::MAGIC_SUFFIX_BYTES;
    return with_code;
}

void BM_DecodeReportFrame(benchmark::State& state) {
    const BenchDevice device;
    const std::string frame = report_frame(device);
    // Checked once outside the timed loop: all ten data points must come back, or the benchmark
    // would measure a decode that failed.
    if (Message::from_bytes(frame, &device.cipher()).payload["dps"].size() != 10) {
        state.SkipWithError("report did not decode");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(Message::from_bytes(frame, &device.cipher()));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeReportFrame);

}  // namespace
