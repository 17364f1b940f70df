#include "ctl/output.hpp"

#include <unistd.h>

#include <cstdio>

namespace dustel::ctl {
namespace {

void write_line(std::FILE* stream, std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

}  // namespace

Output Output::standard() {
    Output output{[](std::string_view line) { write_line(stdout, line); },
                  [](std::string_view line) { write_line(stderr, line); },
                  {}};
    if (::isatty(STDOUT_FILENO) == 1) {
        output.transient = [](std::string_view text) {
            // Back to the start of the line and clear it, then the text, without a newline.
            std::fputs("\r\033[K", stdout);
            std::fwrite(text.data(), 1, text.size(), stdout);
            std::fflush(stdout);
        };
    }
    return output;
}

std::string failure_line(std::string_view message) {
    return "dustelctl: " + std::string(message);
}

}  // namespace dustel::ctl
