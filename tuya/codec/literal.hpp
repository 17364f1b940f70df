#pragma once
// The literal form: how values appear on the console, in log lines and in debug
// representations. Text is quoted and escaped, byte strings are b'...', booleans True/False,
// null None, floats in their shortest round-trip form, maps and lists in their own order.
#include <cstddef>
#include <string>
#include <string_view>

#include "tuya/codec/json.hpp"
#include "tuya/codec/utf8.hpp"

namespace tuya {

/// Any JSON value, a binary value being a byte string.
std::string literal(const Json& value);
void append_literal(std::string& out, const Json& value);

/// UTF-8 text; bytes that are not valid UTF-8 are shown as the escapes \udc80 to \udcff.
std::string literal_text(std::string_view utf8);
void append_literal_text(std::string& out, std::string_view utf8);

/// The text between the quotes of literal_text, with no quotes around it and neither quote
/// escaped: text from outside shown in a table or a line, where a control character or an
/// escape sequence it holds must not reach the terminal as one.
std::string printable_text(std::string_view utf8);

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

}  // namespace tuya
