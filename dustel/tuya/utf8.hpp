#pragma once
// Strict UTF-8 validation, as received payloads must pass before they are read as JSON.
#include <optional>
#include <string>
#include <string_view>

namespace dustel::tuya {

/// Why `data` is not valid UTF-8 (overlong forms, surrogates and code points above U+10FFFF
/// included), or nothing when it is.
std::optional<std::string> utf8_error(std::string_view data);

}  // namespace dustel::tuya
