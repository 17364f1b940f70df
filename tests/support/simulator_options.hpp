#pragma once
// The in-process simulated vacuum as the tests start it: the test key and device id, a free
// port on the given loopback address, and no frame log.
#include <string>

#include "sim/simulator.hpp"
#include "test_vectors.hpp"

namespace dustel::test {

inline sim::SimulatorOptions simulator_options(const std::string& address) {
    sim::SimulatorOptions options;
    options.address = address;
    options.port = 0;
    options.device_id = std::string(DEVICE_ID);
    options.local_key = std::string(KEY);
    options.log_frames = false;
    return options;
}

}  // namespace dustel::test
