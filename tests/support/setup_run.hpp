#pragma once
// dustel-setup run to its end as its tests run it: standard input from /dev/null (the test's
// own may be a terminal, where the program would ask), an environment of the test's choosing,
// and a check that neither output shows the Access Secret.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "cloud_stand_in.hpp"
#include "program_paths.hpp"

namespace dustel::test {

struct SetupRan {
    /// Nothing when it did not end within its bound.
    std::optional<int> status;
    std::string out;
    std::string err;
};

/// dustel-setup with `words` after its name and `environment` ("NAME=value") beside PATH, for at
/// most 15 s.
inline SetupRan run_setup(const std::vector<std::string>& words,
                          std::vector<std::string> environment = {}) {
    std::vector<std::string> args{DUSTEL_SETUP};
    args.insert(args.end(), words.begin(), words.end());
    environment.push_back("PATH=/usr/bin:/bin");
    ChildProcess program(args, {environment, true});
    const auto status = program.wait(std::chrono::seconds(15));
    EXPECT_EQ(program.out().find(CLOUD_ACCESS_SECRET), std::string::npos) << "on standard output";
    EXPECT_EQ(program.err().find(CLOUD_ACCESS_SECRET), std::string::npos) << "on standard error";
    return {status, program.out(), program.err()};
}

}  // namespace dustel::test
