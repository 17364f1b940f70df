#pragma once
// The program from its arguments to its exit status: 0 after a run stopped by a signal and
// after the help, 1 after a failed run, 2 after a usage error.
#include <exception>
#include <functional>

#include "cli/control_loop.hpp"

namespace dustel::cli {

/// `argv` is written to: the text of --local_code is blanked so process listings do not show it.
int run_program(int argc, char** argv);

/// Runs the control loop on a fresh event loop and returns its failure, if any. SIGINT and
/// SIGTERM stop the run while it lasts and are blocked once it is over. `after_run`, for tests,
/// is called as soon as the run has ended, while the loop is still running.
std::exception_ptr run_event_loop(RunSettings settings, RunTiming timing = {},
                                  const std::function<void()>& after_run = {});

}  // namespace dustel::cli
