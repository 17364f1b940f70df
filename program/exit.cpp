/*
 * Writes out the text an Exit carries and hands back its status for the process.
 */
#include "program/exit.hpp"

#include <cstdio>

namespace dustel::program {

int finish(const Exit& exit) {
    std::fwrite(exit.out.data(), 1, exit.out.size(), stdout);
    std::fflush(stdout);
    std::fwrite(exit.err.data(), 1, exit.err.size(), stderr);
    return exit.status;
}

}  // namespace dustel::program
