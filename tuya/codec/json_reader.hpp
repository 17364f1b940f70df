#pragma once
// Reads the JSON text of received payloads. Objects keep the order of their text; a repeated
// key keeps its first place and takes the last value. NaN, Infinity and -Infinity are read as
// floats, as devices' other peers accept them. Nesting is limited, so a hostile device cannot
// exhaust the stack of whoever walks the value afterwards.
#include <string_view>

#include "tuya/codec/json.hpp"

namespace tuya {

inline constexpr int JSON_MAX_DEPTH = 512;

/// The value of `text`, or std::invalid_argument saying what is wrong and where.
Json read_json(std::string_view text);

}  // namespace tuya
