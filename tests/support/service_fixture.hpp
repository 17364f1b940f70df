#pragma once
// The vacuum service over the simulated vacuum, both on the test's own loop: what the service's
// tests and those of the front ends over it start from. Replies are waited for 200 ms.
#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dustel/dustel.hpp"
#include "log_capture.hpp"
#include "loop_helpers.hpp"
#include "service/vacuum_service.hpp"
#include "sim/simulator.hpp"
#include "simulator_options.hpp"
#include "test_vectors.hpp"

namespace dustel::test {

class ServiceFixture : public ::testing::Test {
  protected:
    /// A simulator of its own at `address` with `faults` (serving one client at a time with
    /// `single_client`), the vacuum (not yet connected) and the service over it.
    void start_service(const std::string& address, sim::Faults faults = {},
                       bool single_client = false) {
        using namespace std::chrono_literals;
        auto options = simulator_options(address);
        options.faults = faults;
        options.single_client = single_client;
        sim = std::make_unique<sim::Simulator>(io.get_executor(), options);
        const auto port = sim->start();
        vacuum = Dustel::create(io.get_executor(), std::string(DEVICE_ID), options.address,
                                std::string(KEY), port);
        service.emplace(vacuum, service::ServiceOptions{200ms});
    }
    /// Whatever a derived test keeps over the service goes first.
    void TearDown() override {
        using namespace std::chrono_literals;
        service.reset();
        if (vacuum && vacuum->connected()) run_task(io, vacuum->async_disconnect());
        if (sim) sim->stop();
        run_for(io, 10ms);
        EXPECT_EQ(log.count_prefix("ERROR:"), 0u);
    }

    /// The outcome of `task`, run on the loop (bounded); nothing when it failed or did not end.
    template <typename Result>
    std::optional<Result> outcome_of(asio::awaitable<Result> task) {
        std::optional<Result> outcome;
        asio::co_spawn(io, std::move(task), [&](std::exception_ptr failure, Result result) {
            if (!failure) outcome = std::move(result);
        });
        run_until(io, [&] { return outcome.has_value(); });
        return outcome;
    }

    /// Connects again and has the vacuum report `dps`, with time for the report to arrive: what a
    /// subscription that has ended must not be told.
    void report_on_a_new_link(const tuya::Json& dps) {
        using namespace std::chrono_literals;
        run_task(io, service->async_connect());
        sim->push_report(dps);
        run_for(io, 50ms);
    }

    /// The data points of every set the vacuum received, in order.
    std::vector<tuya::Json> sets() const {
        std::vector<tuya::Json> dps;
        for (const auto& frame : sim->received())
            if (frame.message.command == tuya::Message::SET_COMMAND)
                dps.push_back(frame.message.payload["dps"]);
        return dps;
    }

    LogCapture log;
    asio::io_context io;
    std::unique_ptr<sim::Simulator> sim;
    std::shared_ptr<Dustel> vacuum;
    std::optional<service::VacuumService> service;
};

}  // namespace dustel::test
