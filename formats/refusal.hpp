#pragma once
// A vacuum that will not carry out a set answers it all the same, with a return code other than
// 0 in its acknowledgement. Whoever waits for the acknowledgement must take that as a failure.
#include <cstdint>
#include <optional>
#include <string>

#include "tuya/codec/message.hpp"

namespace dustel::formats {

/// The return code of an acknowledgement that refuses its set; nothing when it accepts it (0, or
/// no return code at all).
std::optional<std::uint32_t> refusal(const tuya::Message& acknowledgement);

/// "the vacuum refused the command (return code N)"
std::string refusal_text(std::uint32_t return_code);

}  // namespace dustel::formats
