/*
 * Works on the spans where keys lie among the arguments: one function recognises an option that
 * introduces a key, one zeroes the spans in argv, and one replaces the keys in a message. The last
 * reads them from the string copies in `args`, not from argv.
 */
#include "program/secret_arguments.hpp"

#include <cstring>
#include <string_view>

namespace dustel::program {

bool spelt_like_local_code(std::string_view name) {
    // The upper limit also keeps LOCAL_CODE_OPTION[i] in range below.
    if (name.size() < 3 || name.size() > LOCAL_CODE_OPTION.size() || !name.starts_with("--"))
        return false;
    for (std::size_t i = 2; i < name.size(); ++i) {
        const char expected = LOCAL_CODE_OPTION[i];
        if (name[i] != expected && !(expected == '_' && name[i] == '-')) return false;
    }
    return true;
}

void blank_secrets(char** argv, std::span<const SecretSpan> spans) {
    for (const auto& span : spans)
        std::memset(argv[span.argument + 1] + span.offset, 0, span.length);
}

std::string hide_local_keys(std::string message, const std::vector<std::string>& args,
                            std::span<const SecretSpan> keys) {
    constexpr std::string_view shown = "(the local key)";
    for (const auto& place : keys) {
        const std::string key = args[place.argument].substr(place.offset, place.length);
        // An empty key would match everywhere and the loop would never end.
        if (key.empty()) continue;
        // The search resumes behind the inserted text, so a key such as "key" is not found again
        // inside it.
        for (auto at = message.find(key); at != std::string::npos;
             at = message.find(key, at + shown.size()))
            message.replace(at, key.size(), shown);
    }
    return message;
}

}  // namespace dustel::program
