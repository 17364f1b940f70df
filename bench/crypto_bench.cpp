// The primitives under the frame codec, each on the sizes a frame gives it: what a frame could
// cost at least, to set against BM_EncodeSetFrame and BM_DecodeReportFrame.
#include <benchmark/benchmark.h>

#include <string>

#include "tuya/codec/crc.hpp"
#include "tuya/codec/crypto.hpp"

namespace {

using namespace tuya::crypto;

const Aes128& bench_key() {
    static const Aes128 aes(bytes_of("0123456789abcdef"));
    return aes;
}

// A set payload pads to 80 bytes; a report of a whole vacuum state to 224.
void BM_AesEcbEncrypt(benchmark::State& state) {
    std::string data(static_cast<std::size_t>(state.range(0)), 'x');
    for (auto _ : state) {
        bench_key().encrypt_blocks(writable_bytes(data));
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AesEcbEncrypt)->Arg(80)->Arg(224);

void BM_AesEcbDecrypt(benchmark::State& state) {
    std::string data(static_cast<std::size_t>(state.range(0)), 'x');
    for (auto _ : state) {
        bench_key().decrypt_blocks(writable_bytes(data));
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AesEcbDecrypt)->Arg(80)->Arg(224);

// As protocol 3.5 seals a payload: the 14 bytes of header after the prefix as associated data.
void BM_AesGcmEncrypt(benchmark::State& state) {
    const std::string iv(GCM_IV_LENGTH, '\1'), header(14, '\2');
    std::string data(static_cast<std::size_t>(state.range(0)), 'x');
    for (auto _ : state) {
        benchmark::DoNotOptimize(bench_key().encrypt_gcm(bytes_of(iv), bytes_of(header),
                                                         bytes_of(data), writable_bytes(data)));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AesGcmEncrypt)->Arg(80)->Arg(224);

void BM_HmacSha256(benchmark::State& state) {
    const std::string data(static_cast<std::size_t>(state.range(0)), 'x');
    for (auto _ : state)
        benchmark::DoNotOptimize(hmac_sha256(bytes_of("0123456789abcdef"), bytes_of(data)));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HmacSha256)->Arg(80)->Arg(224);

void BM_Md5(benchmark::State& state) {
    const std::string data(static_cast<std::size_t>(state.range(0)), 'x');
    for (auto _ : state) benchmark::DoNotOptimize(md5(bytes_of(data)));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Md5)->Arg(140);

// A set frame is 119 bytes before its trailer, a report frame 263.
void BM_Crc(benchmark::State& state) {
    const std::string data(static_cast<std::size_t>(state.range(0)), 'x');
    for (auto _ : state) benchmark::DoNotOptimize(tuya::crc(data));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Crc)->Arg(119)->Arg(263);

}  // namespace
