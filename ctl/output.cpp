#include "ctl/output.hpp"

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
    return Output{[](std::string_view line) { write_line(stdout, line); },
                  [](std::string_view line) { write_line(stderr, line); }};
}

std::string failure_line(std::string_view message) {
    return "dustelctl: " + std::string(message);
}

}  // namespace dustel::ctl
