#pragma once
// The literal form: how values appear on the console, in log lines and in debug
// representations. Text is quoted and escaped, byte strings are b'...', booleans True/False,
// null None, floats in their shortest round-trip form, maps and lists in their own order.
#include <cstddef>
#include <string>
#include <string_view>

#include "dustel/tuya/json.hpp"

namespace dustel::tuya {

/// Any JSON value, a binary value being a byte string.
std::string literal(const Json& value);
void append_literal(std::string& out, const Json& value);

/// UTF-8 text; bytes that are not valid UTF-8 are shown as the escapes \udc80 to \udcff.
std::string literal_text(std::string_view utf8);
void append_literal_text(std::string& out, std::string_view utf8);

/// A byte string: b'...'.
std::string literal_bytes(std::string_view bytes);
void append_literal_bytes(std::string& out, std::string_view bytes);

/// A floating-point number: 100.0, 0.1, 1e-05, 1e+16, inf, nan.
std::string literal_float(double value);
void append_literal_float(std::string& out, double value);

/// Whether the literal form shows a code point unchanged: not of category Cc, Cf, Cs, Co, Cn,
/// Zl, Zp or Zs, the ASCII space excepted. Code points above U+10FFFF are not printable.
bool is_printable(char32_t code_point) noexcept;

/// The Unicode version of the table behind is_printable, e.g. "14.0.0".
std::string_view unicode_version() noexcept;

/// One UTF-8 sequence; length 0 when the bytes do not start a valid one.
struct Utf8Sequence {
    char32_t code_point;
    std::size_t length;
};

/// Decodes the UTF-8 sequence at the start of `text` strictly: no overlong forms, no encoded
/// surrogates, nothing above U+10FFFF, no truncated sequence.
inline Utf8Sequence decode_utf8(std::string_view text) noexcept {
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
        if (b0 == 0xed) high = 0x9f;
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

}  // namespace dustel::tuya
