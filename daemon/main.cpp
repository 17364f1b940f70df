/*
 * Passes the command line on unchanged; run_program's result becomes the exit status.
 */
#include "daemon/program.hpp"

int main(int argc, char** argv) {
    return dustel::daemon::run_program(argc, argv);
}
