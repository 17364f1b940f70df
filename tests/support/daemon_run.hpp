#pragma once
// dusteld's run started in the test's own loop, its exit status kept once it ends: the tests
// run the loop themselves, so that they can shorten its intervals or move its clocks.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <exception>
#include <optional>

#include "daemon/program.hpp"

namespace dustel::test {

/// Starts the run on `io`; `status` holds its exit status once it has ended (a failure thrown
/// out of it fails the test).
inline void start_daemon(asio::io_context& io, const daemon::DaemonSettings& settings,
                         const daemon::DaemonTiming& timing, std::optional<int>& status) {
    asio::co_spawn(io, daemon::async_run_daemon(settings, timing),
                   [&status](std::exception_ptr failure, int result) {
                       EXPECT_FALSE(failure);
                       status = result;
                   });
}

}  // namespace dustel::test
