/*
 * Builds the tool's messages and the exits that carry them; every prefix comes from failure_line,
 * so its wording changes in one place.
 */
#include "setup/messages.hpp"

namespace dustel::setup {

std::string failure_line(std::string_view message) {
    return "dustel-setup: " + std::string(message);
}

program::Exit failure(std::string_view message) {
    return {program::EXIT_FAILED, "", failure_line(message) + "\n"};
}

program::Exit usage_error(std::string_view message) {
    return {program::EXIT_USAGE, "", failure_line("error: " + std::string(message)) + "\n"};
}

}  // namespace dustel::setup
