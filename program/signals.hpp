#pragma once
// The signals a program of this project handles itself rather than dying of them.
namespace dustel::program {

/// A write to a closed connection must fail as an error, not end the process.
void ignore_broken_pipes();

/// Blocks SIGINT and SIGTERM for the rest of the process. Called once the run that handled them
/// is over: one arriving later would otherwise meet the default action and turn the exit of a
/// finished run into a death by signal.
void block_stop_signals();

}  // namespace dustel::program
