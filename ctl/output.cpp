#include "ctl/output.hpp"

#include <unistd.h>

#include <cstdio>
#include <memory>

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
    if (::isatty(STDOUT_FILENO) != 1) return output;
    // A transient line ends in no newline: any other line written while it shows would go on
    // after it on the same line, so every line clears it first.
    auto showing = std::make_shared<bool>(false);
    const auto clear = [showing] {
        if (!*showing) return;
        std::fputs("\r\033[K", stdout);
        std::fflush(stdout);
        *showing = false;
    };
    output.out = [clear](std::string_view line) {
        clear();
        write_line(stdout, line);
    };
    output.err = [clear](std::string_view line) {
        clear();
        write_line(stderr, line);
    };
    output.transient = [showing](std::string_view text) {
        // Back to the start of the line and clear it, then the text, without a newline.
        std::fputs("\r\033[K", stdout);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
        *showing = !text.empty();
    };
    return output;
}

std::string failure_line(std::string_view message) {
    return "dustelctl: " + std::string(message);
}

}  // namespace dustel::ctl
