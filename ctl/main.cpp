/*
 * Passes the process's arguments to run_program and returns its exit status.
 */
#include "ctl/program.hpp"

int main(int argc, char** argv) {
    return dustel::ctl::run_program(argc, argv);
}
