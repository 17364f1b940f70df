#include "program/secret_arguments.hpp"

#include <cstring>

namespace dustel::program {

void blank_secrets(char** argv, std::span<const SecretSpan> spans) {
    for (const auto& span : spans)
        std::memset(argv[span.argument + 1] + span.offset, 0, span.length);
}

}  // namespace dustel::program
