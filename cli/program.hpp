#pragma once
// The program from its arguments to its exit status: 0 after a run stopped by a signal and
// after the help, 1 after a failed run, 2 after a usage error.
namespace dustel::cli {

/// `argv` is written to: the text of --local_code is blanked so process listings do not show it.
int run_program(int argc, char** argv);

}  // namespace dustel::cli
