#pragma once
// The dustelctl program run to its end, as the end-to-end tests run it: what it printed, its
// exit status and how long it took; neither output may show the test key.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.hpp"
#include "program_paths.hpp"
#include "test_vectors.hpp"

namespace dustel::test {

struct Ran {
    /// Nothing when it did not end within its bound.
    std::optional<int> status;
    std::string out;
    std::string err;
    std::chrono::steady_clock::duration took;
};

/// Runs `args`, the program first, for at most 15 s.
inline Ran run_to_end(const std::vector<std::string>& args) {
    using namespace std::chrono_literals;
    const auto started = std::chrono::steady_clock::now();
    ChildProcess program(args);
    const auto status = program.wait(15s);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(program.out().find(KEY), std::string::npos) << "the key on standard output";
    EXPECT_EQ(program.err().find(KEY), std::string::npos) << "the key on standard error";
    return {status, program.out(), program.err(), took};
}

/// `line` with the time after its "last_heard" written as TIME, when it is one of the form
/// 2026-12-16T08:11:43.123Z; otherwise as it is, so that a comparison shows it.
inline std::string with_time_as_word(std::string line) {
    const std::string key = R"("last_heard":")";
    const auto at = line.find(key);
    if (at == std::string::npos) return line;
    const std::size_t start = at + key.size();
    const std::string_view shape = "dddd-dd-ddTdd:dd:dd.dddZ";
    if (line.size() < start + shape.size()) return line;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const char c = line[start + i];
        if (shape[i] == 'd' ? (c < '0' || c > '9') : c != shape[i]) return line;
    }
    return line.replace(start, shape.size(), "TIME");
}

/// dustelctl with `words` after its name.
inline Ran run_dustelctl(const std::vector<std::string>& words) {
    std::vector<std::string> args{DUSTELCTL};
    args.insert(args.end(), words.begin(), words.end());
    return run_to_end(args);
}

}  // namespace dustel::test
