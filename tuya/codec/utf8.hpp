#pragma once
// Strict UTF-8: received payloads must pass before they are read as JSON, and the literal form
// and the command line decode their text with it.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tuya {

/// One UTF-8 sequence; length 0 when the bytes do not start a valid one.
struct Utf8Sequence {
    char32_t code_point;
    std::size_t length;
};

/// Decodes the UTF-8 sequence at the start of `text` strictly: no overlong forms, no encoded
/// surrogates, nothing above U+10FFFF, no truncated sequence. With `surrogates`, the three-byte
/// form of a surrogate (ED A0..BF xx) is accepted too: that is how a received JSON string holds
/// a lone \uD800-style escape, and the writers of received values show it as that escape again.
inline Utf8Sequence decode_utf8(std::string_view text, bool surrogates = false) noexcept {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const std::size_t n = text.size();
    if (n == 0) return {0, 0};
    const unsigned char b0 = byte(0);
    if (b0 < 0x80) return {b0, 1};
    // The lead byte fixes the length and the allowed range of the second byte; that range is
    // what excludes overlong forms, surrogates and values above U+10FFFF.
    std::size_t length;
    unsigned char low = 0x80, high = 0xbf;
    char32_t cp;
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        length = 2;
        cp = b0 & 0x1f;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        length = 3;
        cp = b0 & 0x0f;
        if (b0 == 0xe0) low = 0xa0;
        if (b0 == 0xed && !surrogates) high = 0x9f;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        length = 4;
        cp = b0 & 0x07;
        if (b0 == 0xf0) low = 0x90;
        if (b0 == 0xf4) high = 0x8f;
    } else {
        return {0, 0};
    }
    if (n < length) return {0, 0};
    const unsigned char b1 = byte(1);
    if (b1 < low || b1 > high) return {0, 0};
    cp = (cp << 6) | (b1 & 0x3f);
    for (std::size_t i = 2; i < length; ++i) {
        const unsigned char b = byte(i);
        if (b < 0x80 || b > 0xbf) return {0, 0};
        cp = (cp << 6) | (b & 0x3f);
    }
    return {cp, length};
}

/// Why `data` is not valid UTF-8 (overlong forms, surrogates and code points above U+10FFFF
/// included), or nothing when it is.
std::optional<std::string> utf8_error(std::string_view data);

}  // namespace tuya
