/*
 * Sends the program's lines through print_line, which writes to stdout unless set_console_output
 * has installed another destination; callback prints through it too.
 */
#include "cli/console.hpp"

#include <cstdio>
#include <utility>

namespace dustel::cli {
namespace {

std::function<void(std::string_view)>& console_output() {
    static std::function<void(std::string_view)> output;
    return output;
}

}  // namespace

void print_line(std::string_view line) {
    if (const auto& output = console_output()) {
        output(line);
        return;
    }
    // Written by length, since a string_view need not end in a NUL.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void set_console_output(std::function<void(std::string_view line)> output) {
    console_output() = std::move(output);
}

asio::awaitable<void> callback(tuya::Message message, std::shared_ptr<tuya::TuyaDevice> device) {
    print_line(message.repr());
    print_line(pretty_state(device->state()));
    co_return;
}

}  // namespace dustel::cli
