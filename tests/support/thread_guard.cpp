// Preloaded (LD_PRELOAD) into a program by the tests that check that it keeps to one thread: a
// thread started by the program or any library it loads ends the run at once, with a line that
// says so.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>

extern "C" int pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) {
    std::fputs("thread_guard: a thread was started\n", stderr);
    std::abort();
}
