#pragma once
// Compact JSON as devices expect it: "," and ":" separators without spaces, members in
// insertion order, pure ASCII output (lowercase \u escapes, surrogate pairs above U+FFFF),
// floats written as in the literal form.
#include <cstddef>
#include <string>

#include "tuya/codec/json.hpp"

namespace tuya {

/// The compact JSON text of a value. Text that is not valid UTF-8 has each undecodable byte
/// written as a lone surrogate escape, \udc80 to \udcff. NaN and the infinities are written
/// NaN, Infinity and -Infinity. A byte string anywhere in the value is an
/// std::invalid_argument.
std::string compact_json(const Json& value);
/// Appends the compact JSON text; on failure `out` is left as it was. Room for this many
/// characters is made at the start, so a caller that reserves it spares a reallocation.
inline constexpr std::size_t COMPACT_JSON_ROOM = 256;
void append_compact_json(std::string& out, const Json& value);

}  // namespace tuya
