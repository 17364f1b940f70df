#pragma once
// One run of dustelctl once its command line and credentials are settled: make the device, do
// what the subcommand asks, turn every way it can fail into one line and an exit status.
#include <asio/awaitable.hpp>

#include "ctl/invocation.hpp"
#include "ctl/output.hpp"
#include "ctl/run_context.hpp"
#include "ctl/target.hpp"

namespace dustel::ctl {

/// The exit status: 0 done, 1 when the device cannot be made for these credentials, the
/// vacuum cannot be reached, or it does not answer in time. Never throws.
asio::awaitable<int> async_run(Invocation invocation, program::Target target, Output output,
                               Timing timing = {});

}  // namespace dustel::ctl
