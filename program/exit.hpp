#pragma once
// How dustel and dustelctl end: an exit status, and what is still to be printed then.
#include <string>

namespace dustel::program {

/// The exit statuses: done (also after the help); a run that failed (dustelctl: the vacuum could
/// not be reached, did not answer or refused the command); a usage error.
inline constexpr int EXIT_DONE = 0;
inline constexpr int EXIT_FAILED = 1;
inline constexpr int EXIT_USAGE = 2;

/// The process should print `out` on standard output, `err` on standard error and exit with
/// `status`. Parsers return one instead of printing or exiting themselves.
struct Exit {
    int status = EXIT_DONE;
    std::string out;
    std::string err;
};

/// Prints what `exit` holds, standard output first and flushed, and returns its status.
int finish(const Exit& exit);

}  // namespace dustel::program
