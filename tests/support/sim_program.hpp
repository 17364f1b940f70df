#pragma once
// The dustel-sim program as the end-to-end tests of dustelctl start it: on port 6668 (unless
// told otherwise) of the test's own loopback address, with the test key and device id. What
// the vacuum received is read from its frame log on standard error.
#include <csignal>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.hpp"
#include "sim_start_state.hpp"
#include "test_vectors.hpp"

namespace dustel::test {

/// The data points of the sets in a simulator's frame log, in order, as the log shows them:
/// "{'5': 'auto'}" from "... <- Message(0x7, {..., 'dps': {'5': 'auto'}}, 42, None)". From 3.4
/// on a set is command 0xd, its data points one level further in.
inline std::vector<std::string> logged_sets(const std::string& log_text,
                                            std::string_view command = "0x7") {
    const std::string received = "<- Message(" + std::string(command) + ", {";
    std::vector<std::string> out;
    std::istringstream log(log_text);
    for (std::string line; std::getline(log, line);) {
        if (line.find(received) == std::string::npos) continue;
        const auto start = line.find("'dps': {");
        const auto end = line.find('}', start);
        if (start != std::string::npos && end != std::string::npos)
            out.push_back(line.substr(start + 7, end - start - 6));
    }
    return out;
}

class SimProgram {
  public:
    explicit SimProgram(const std::string& address, std::vector<std::string> more = {})
        : process(arguments(address, std::move(more))) {
        using namespace std::chrono_literals;
        if (!process.wait_for([&] { return process.out_contains("listening on"); }, 5s))
            throw std::runtime_error("dustel-sim did not start: " + process.err());
    }
    ~SimProgram() {
        process.signal(SIGTERM);
        process.wait(std::chrono::seconds(5));
    }
    SimProgram(const SimProgram&) = delete;
    SimProgram& operator=(const SimProgram&) = delete;

    /// The data points of every set received so far, in order (see logged_sets).
    std::vector<std::string> sets() {
        process.read_some(0);
        return logged_sets(process.err());
    }

    ChildProcess process;

  private:
    static std::vector<std::string> arguments(const std::string& address,
                                              std::vector<std::string> more) {
        std::vector<std::string> args{std::string(DUSTEL_BIN_DIR) + "/dustel-sim",
                                      "--ip",
                                      address,
                                      "--device_id",
                                      std::string(DEVICE_ID),
                                      "--local_code",
                                      std::string(KEY)};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
};

}  // namespace dustel::test
