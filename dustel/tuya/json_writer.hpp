#pragma once
// Compact JSON as devices expect it: "," and ":" separators without spaces, members in
// insertion order, pure ASCII output (lowercase \u escapes, surrogate pairs above U+FFFF),
// floats written as in the literal form.
#include <string>

#include "dustel/tuya/json.hpp"

namespace dustel::tuya {

std::string compact_json(const Json& value);
void append_compact_json(std::string& out, const Json& value);

}  // namespace dustel::tuya
