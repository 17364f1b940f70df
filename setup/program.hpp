#pragma once
// dustel-setup from its arguments to its exit status: 0 done (or the help printed), 1 the cloud,
// the network or the file failed, 2 a usage error.
namespace dustel::setup {

/// `argv` is written to: an Access Secret given on the command line, which is refused, is
/// blanked so that process listings do not show it.
int run_program(int argc, char** argv);

}  // namespace dustel::setup
