#pragma once
// The lower-case hexadecimal digits that every hexadecimal text of the protocol is written in.

namespace tuya {

inline constexpr char HEX_DIGITS[] = "0123456789abcdef";

}  // namespace tuya
