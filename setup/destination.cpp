/*
 * Tests the cases in a fixed order: a path given with --write wins whoever runs the program, and
 * only without one do a user who is not root, then a missing terminal, end in a usage error.
 */
#include "setup/destination.hpp"

#include "setup/messages.hpp"

namespace dustel::setup {

std::variant<Destination, program::Exit> choose_destination(const SetupOptions& options, bool root,
                                                            bool terminal) {
    if (options.write) return Destination{*options.write, false};
    const std::string fallback(DEFAULT_DESTINATION);
    if (!root)
        return usage_error(
            "give the credentials file to write with --write PATH (only root "
            "writes " +
            fallback + "), or print the devices with --list");
    if (!terminal)
        return usage_error("give the credentials file to write with --write PATH: " + fallback +
                           " is written without it only after asking at a terminal");
    return Destination{fallback, true};
}

}  // namespace dustel::setup
