#pragma once
// The JSON value type of the protocol client. Objects keep their members in insertion order,
// because data-point maps and payloads are shown and sent in the order they were built or
// received. A byte string is held as a JSON binary value, and so is an integer too large for
// 64 bits (big_integer).
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

namespace tuya {

using Json = nlohmann::ordered_json;

/// A byte string as a JSON binary value (shown as b'...').
inline Json byte_string(std::string_view bytes = {}) {
    return Json::binary(Json::binary_t::container_type(bytes.begin(), bytes.end()));
}

/// A received integer beyond 64 bits, kept exact as its decimal digits (sign included) in a
/// binary value of its own subtype: the log, the console and the JSON writer show those digits,
/// where a double would show 1.2345678901234568e+29.
inline constexpr std::uint64_t BIG_INTEGER_SUBTYPE = 'i';

inline Json big_integer(std::string_view digits) {
    return Json::binary(Json::binary_t::container_type(digits.begin(), digits.end()),
                        BIG_INTEGER_SUBTYPE);
}

inline bool is_big_integer(const Json& value) {
    return value.is_binary() && value.get_binary().has_subtype() &&
           value.get_binary().subtype() == BIG_INTEGER_SUBTYPE;
}

/// The digits of a big_integer() value.
inline std::string_view big_integer_digits(const Json& value) {
    const auto& digits = value.get_binary();
    return {reinterpret_cast<const char*>(digits.data()), digits.size()};
}

}  // namespace tuya
