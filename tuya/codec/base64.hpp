#pragma once
// Base64 with the standard alphabet and "=" padding, as payloads below protocol 3.3 carry it.
#include <string>
#include <string_view>

namespace tuya {

std::string base64_encode(std::string_view data);

/// Lenient decoding, so that a 3.1 payload with stray characters (line breaks, say) still
/// decrypts: characters outside the alphabet are skipped and decoding stops at the first
/// complete "=" padding. A final group of one
/// character, or of two or three without their full padding, is an std::invalid_argument.
std::string base64_decode(std::string_view text);

}  // namespace tuya
