#pragma once
// What every fuzz target shares: the key its ciphers use, a check that ends the run where the
// fuzzer reports it with the input that broke it, and a log that formats every line and writes
// none, so that logging code is exercised without flooding the terminal.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "tuya/codec/json.hpp"
#include "tuya/codec/log.hpp"

namespace dustel::fuzz {

inline constexpr std::string_view KEY = "0123456789abcdef";

[[noreturn]] inline void broken(const char* condition, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", file, line, condition);
    std::abort();
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

inline void silence_log() {
    static const bool done = [] {
        tuya::log::configure(tuya::log::Level::debug);
        tuya::log::set_output([](std::string_view) {});
        return true;
    }();
    (void)done;
}

/// Whether a NaN lies anywhere in the value: NaN equals nothing, so values holding one are
/// compared through their text instead.
inline bool holds_nan(const tuya::Json& value) {
    if (value.is_number_float()) return value.get<double>() != value.get<double>();
    if (value.is_structured()) {
        for (const auto& item : value) {
            if (holds_nan(item)) return true;
        }
    }
    return false;
}

}  // namespace dustel::fuzz

#define FUZZ_CHECK(condition) \
    ((condition) ? (void)0 : ::dustel::fuzz::broken(#condition, __FILE__, __LINE__))
