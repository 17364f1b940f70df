/*
 * Passes the arguments on and returns run_program's result as exit status.
 */
#include "setup/program.hpp"

int main(int argc, char** argv) {
    return dustel::setup::run_program(argc, argv);
}
