/*
 * Hands the arguments to run_program and exits with its result.
 */
#include "cli/program.hpp"

int main(int argc, char** argv) {
    return dustel::cli::run_program(argc, argv);
}
