#pragma once
// Values as the front ends write them: as words in dustelctl's text output, as JSON in its JSON
// output and on dustel's control socket.
#include <string>

#include "tuya/codec/json.hpp"

namespace dustel::formats {

/// Text bare when it is a plain word (Running, No_suction, Boost_IQ) that cannot be taken for
/// a number, true, false or null; anything else in its compact JSON form, whose escapes keep
/// control characters and stray bytes off the terminal.
std::string value_text(const tuya::Json& value);

/// A data point's id: bare when it is made of letters, digits, '_', '.', '-' and '+' (ids are
/// small numbers), else in JSON quotes.
std::string id_text(const std::string& id);

/// `value` with every byte string replaced, so that compact_json can write it: an empty one by
/// null, any other by its literal form b'...' as text.
tuya::Json json_writable(tuya::Json value);

}  // namespace dustel::formats
