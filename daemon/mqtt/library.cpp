#include "daemon/mqtt/library.hpp"

#include <mosquitto.h>

namespace dustel::mqtt {
namespace {

// Clients live on the one loop thread, so a plain count will do.
int users = 0;

}  // namespace

LibraryUse::LibraryUse() {
    if (users++ == 0) mosquitto_lib_init();
}

LibraryUse::~LibraryUse() {
    if (--users == 0) mosquitto_lib_cleanup();
}

}  // namespace dustel::mqtt
