#pragma once
// The JSON value type of the protocol client. Objects keep their members in insertion order,
// because data-point maps and payloads are shown and sent in the order they were built or
// received. A byte string is held as a JSON binary value.
#include <nlohmann/json.hpp>

namespace tuya {

using Json = nlohmann::ordered_json;

/// A byte string as a JSON binary value (shown as b'...').
inline Json byte_string(std::string_view bytes = {}) {
    return Json::binary(Json::binary_t::container_type(bytes.begin(), bytes.end()));
}

}  // namespace tuya
