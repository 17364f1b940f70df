#pragma once
// dustelctl from its arguments to its exit status: 0 done (or the help printed), 1 the vacuum
// could not be reached, did not answer or refused the command, 2 a usage error.
namespace dustel::ctl {

/// `argv` is written to: the text of --local_code is blanked so process listings do not show it.
int run_program(int argc, char** argv);

/// Blanks, in the process's own argument vector, every value given to --local_code or to an
/// abbreviation of it.
void blank_local_code(int argc, char** argv);

}  // namespace dustel::ctl
