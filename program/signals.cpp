/*
 * Ignores SIGPIPE and adds SIGINT and SIGTERM to the blocked signals.
 */
#include "program/signals.hpp"

#include <csignal>

namespace dustel::program {

void ignore_broken_pipes() {
    std::signal(SIGPIPE, SIG_IGN);
}

void block_stop_signals() {
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // SIG_BLOCK adds to the mask, so signals already blocked stay blocked.
    sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
}

}  // namespace dustel::program
