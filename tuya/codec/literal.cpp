/*
 * Renders JSON values, text, byte strings and floats as Python-style literals, appended to the
 * caller's string. append_literal switches on the type of a value and calls itself for the members
 * of containers. Text goes through append_text and byte strings through append_literal_bytes; both
 * copy runs of plain bytes whole and escape the rest. Above ASCII, a sorted table of run
 * boundaries decides whether a code point is shown or escaped. The functions that return a string
 * wrap the appending ones, and no state is kept between calls.
 */
#include "tuya/codec/literal.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <system_error>

#include "tuya/codec/hex_digits.hpp"

namespace tuya {

namespace {

#include "tuya/codec/unicode_printable.inc"

// is_printable goes by whether the number of entries up to a code point is odd or even, so the
// meaning of every later entry hangs on which kind of run comes first.
static_assert(UNICODE_PRINTABLE_FLIPS[0] == 0, "U+0000 must open a non-printable run");
static_assert(
    [] {
        for (std::size_t i = 1; i < std::size(UNICODE_PRINTABLE_FLIPS); ++i) {
            if (UNICODE_PRINTABLE_FLIPS[i - 1] >= UNICODE_PRINTABLE_FLIPS[i]) return false;
        }
        return true;
    }(),
    "the binary search needs strictly ascending entries");

// Bytes that both text and byte strings show as themselves, the quotes aside: printable ASCII
// other than the backslash.
constexpr std::array<bool, 256> PLAIN = [] {
    std::array<bool, 256> plain{};
    // Bytes from 0x80 up stay false: append_text then decodes them as UTF-8, and
    // append_literal_bytes escapes them.
    for (int c = 0x20; c < 0x7f; ++c) plain[c] = c != '\\';
    return plain;
}();

// The quote that needs no escaping whenever possible: double quotes only for text with a
// single quote and no double quote.
char choose_quote(std::string_view s) {
    // it's is put in double quotes. Text with both kinds of quote gets single ones, and the single
    // quotes inside are escaped.
    return s.find('\'') != std::string_view::npos && s.find('"') == std::string_view::npos ? '"'
                                                                                           : '\'';
}

// Writes exactly `digits` digits, at most 8, filling the buffer from the last one back: 0x0a with
// 2 digits gives 0a. Bits above those digits are dropped.
void append_hex(std::string& out, char32_t value, int digits) {
    char buf[8];
    for (int i = digits - 1; i >= 0; --i) {
        buf[i] = HEX_DIGITS[value & 0xf];
        value >>= 4;
    }
    out.append(buf, static_cast<std::size_t>(digits));
}

// Escapes an ASCII byte that is not plain, or the quote in use.
void append_ascii_escape(std::string& out, unsigned char c) {
    switch (c) {
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\\':
            out += "\\\\";
            break;
        // Either quote comes here only when it surrounds the text; the other one is plain and was
        // copied with its run.
        case '\'':
            out += "\\'";
            break;
        case '"':
            out += "\\\"";
            break;
        // Also takes the bytes from 0x80 up of a byte string: 0x00 becomes \x00 and 0xff becomes
        // \xff.
        default:
            out += "\\x";
            append_hex(out, c, 2);
    }
}

void append_code_point_escape(std::string& out, char32_t cp) {
    if (cp <= 0xff) {
        out += "\\x";
        append_hex(out, cp, 2);
    } else if (cp <= 0xffff) {
        out += "\\u";
        append_hex(out, cp, 4);
    } else {
        out += "\\U";
        append_hex(out, cp, 8);
    }
}

// Shortest round-trip digits and decimal exponent of a finite value, laid out as Python's
// repr() does: positional for exponents -4 to 15, scientific with a signed two-digit-minimum
// exponent otherwise. Returns the end of the written text; `buf` must hold 32 characters.
char* format_finite(char* buf, double value) {
    // The shortest scientific form of a double takes at most 24 characters, as in
    // -2.2250738585072014e-308, so the conversion cannot run out of room.
    char sci[32];
    const auto result =
        std::to_chars(std::begin(sci), std::end(sci), value, std::chars_format::scientific);
    const char* p = sci;
    char* out = buf;
    // The sign is copied ahead of the layout, so negative zero keeps it and comes out as -0.0.
    if (*p == '-') *out++ = *p++;

    // A double needs at most 17 significant digits to round-trip.
    char digits[20];
    int ndigits = 0;
    for (; *p != 'e'; ++p) {
        if (*p != '.') digits[ndigits++] = *p;
    }
    ++p;  // 'e'
    const bool negative_exponent = *p == '-';
    ++p;  // sign
    int exponent = 0;
    // from_chars accepts no leading plus, so the sign was stepped over and is applied to the
    // result afterwards.
    std::from_chars(p, result.ptr, exponent);
    if (negative_exponent) exponent = -exponent;

    // 1e16 has exponent 16 and gives 1e+16; 0.000015 has exponent -5 and gives 1.5e-05. A single
    // digit gets no decimal point.
    if (exponent < -4 || exponent >= 16) {
        *out++ = digits[0];
        if (ndigits > 1) {
            *out++ = '.';
            out = std::copy(digits + 1, digits + ndigits, out);
        }
        *out++ = 'e';
        *out++ = negative_exponent ? '-' : '+';
        const int magnitude = negative_exponent ? -exponent : exponent;
        if (magnitude < 10) *out++ = '0';
        return std::to_chars(out, buf + 32, magnitude).ptr;
    }

    const int point = exponent + 1;  // digits before the decimal point
    // 0.00123 has digits 123 and exponent -3, so point is -2: two zeros follow "0." before the
    // digits.
    if (point <= 0) {
        *out++ = '0';
        *out++ = '.';
        out = std::fill_n(out, -point, '0');
        return std::copy(digits, digits + ndigits, out);
    }
    // The point falls among the digits: 123.45 has digits 12345 and point 3.
    if (point < ndigits) {
        out = std::copy(digits, digits + point, out);
        *out++ = '.';
        return std::copy(digits + point, digits + ndigits, out);
    }
    // A whole number: 1200 has digits 12 and point 4, so two zeros are added. The closing .0 keeps
    // it apart from an integer.
    out = std::copy(digits, digits + ndigits, out);
    out = std::fill_n(out, point - ndigits, '0');
    *out++ = '.';
    *out++ = '0';
    return out;
}

template <typename Integer>
void append_integer(std::string& out, Integer value) {
    // A 64-bit integer takes at most 20 characters, sign included.
    char buf[24];
    const auto result = std::to_chars(std::begin(buf), std::end(buf), value);
    out.append(buf, result.ptr);
}

}  // namespace

bool is_printable(char32_t code_point) noexcept {
    // Without this check, values past the last code point would count as part of the table's last
    // run.
    if (code_point > 0x10ffff) return false;
    // Each entry starts a run of the opposite kind, so an even count of entries at or below the
    // code point means printable. In a table starting 0, 32, code point 31 has one such entry and
    // is not printable, while 32 has two and is.
    const auto* flip = std::upper_bound(std::begin(UNICODE_PRINTABLE_FLIPS),
                                        std::end(UNICODE_PRINTABLE_FLIPS), code_point);
    return (flip - std::begin(UNICODE_PRINTABLE_FLIPS)) % 2 == 0;
}

std::string_view unicode_version() noexcept {
    return UNICODE_VERSION;
}

namespace {

// `surrogates`: the text is a received JSON string, which may hold lone surrogates (see
// decode_utf8); any other text shows every undecodable byte as a surrogate escape of its own.
// `quote`: the quote around the text, or '\0' for none (a NUL byte is escaped all the same).
void append_text(std::string& out, std::string_view utf8, bool surrogates, char quote) {
    out.reserve(out.size() + utf8.size() + 2);
    if (quote != '\0') out += quote;
    const char* const data = utf8.data();
    const std::size_t n = utf8.size();
    std::size_t i = 0;
    // Each round copies the longest run of plain bytes, possibly empty, then handles the one
    // character that ended it. With no quote, the comparison with '\0' stops nothing, as NUL is
    // not plain anyway.
    while (i < n) {
        const std::size_t run = i;
        while (i < n && PLAIN[static_cast<unsigned char>(data[i])] && data[i] != quote) ++i;
        out.append(data + run, i - run);
        if (i == n) break;

        const auto c = static_cast<unsigned char>(data[i]);
        if (c < 0x80) {
            append_ascii_escape(out, c);
            ++i;
            continue;
        }
        const Utf8Sequence seq = decode_utf8(utf8.substr(i), surrogates);
        if (seq.length == 0) {
            // Shown as the lone surrogate U+DC80..U+DCFF that stands for an undecodable byte.
            out += "\\udc";
            append_hex(out, c, 2);
            // Only one byte is skipped, so decoding starts afresh at the next and a broken
            // sequence gives one escape per bad byte.
            ++i;
        } else {
            if (is_printable(seq.code_point)) {
                out.append(data + i, seq.length);
            } else {
                // Lone surrogates let through by `surrogates` end up here too, as they are not
                // printable.
                append_code_point_escape(out, seq.code_point);
            }
            i += seq.length;
        }
    }
    if (quote != '\0') out += quote;
}

}  // namespace

void append_literal_text(std::string& out, std::string_view utf8) {
    append_text(out, utf8, false, choose_quote(utf8));
}

std::string literal_text(std::string_view utf8) {
    std::string out;
    append_literal_text(out, utf8);
    return out;
}

void append_literal_bytes(std::string& out, std::string_view bytes) {
    const char quote = choose_quote(bytes);
    out.reserve(out.size() + bytes.size() + 3);
    out += 'b';
    out += quote;
    const char* const data = bytes.data();
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    // The same run copying as in append_text but with no decoding, so each byte above ASCII gets
    // its own escape: the UTF-8 bytes of é give b'\xc3\xa9'.
    while (i < n) {
        const std::size_t run = i;
        while (i < n && PLAIN[static_cast<unsigned char>(data[i])] && data[i] != quote) ++i;
        out.append(data + run, i - run);
        if (i == n) break;
        append_ascii_escape(out, static_cast<unsigned char>(data[i]));
        ++i;
    }
    out += quote;
}

std::string printable_text(std::string_view utf8) {
    std::string out;
    append_text(out, utf8, false, '\0');
    return out;
}

std::string literal_bytes(std::string_view bytes) {
    std::string out;
    append_literal_bytes(out, bytes);
    return out;
}

void append_literal_float(std::string& out, double value) {
    // NaN and the infinities must be kept from format_finite, whose scan for the 'e' of the
    // exponent would run past their text.
    if (std::isnan(value)) {
        out += "nan";
    } else if (std::isinf(value)) {
        out += value < 0 ? "-inf" : "inf";
    } else {
        char buf[32];
        out.append(buf, format_finite(buf, value));
    }
}

std::string literal_float(double value) {
    std::string out;
    append_literal_float(out, value);
    return out;
}

void append_literal(std::string& out, const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            out += "None";
            break;
        case Json::value_t::boolean:
            out += value.get<bool>() ? "True" : "False";
            break;
        case Json::value_t::number_integer:
            append_integer(out, value.get<Json::number_integer_t>());
            break;
        case Json::value_t::number_unsigned:
            append_integer(out, value.get<Json::number_unsigned_t>());
            break;
        case Json::value_t::number_float:
            append_literal_float(out, value.get<Json::number_float_t>());
            break;
        case Json::value_t::string: {
            const auto& text = value.get_ref<const Json::string_t&>();
            append_text(out, text, true, choose_quote(text));
            break;
        }
        case Json::value_t::binary: {
            // Big integers are held as binary values, so this test must come before the bytes are
            // read as a byte string. Their digits are written without quotes.
            if (is_big_integer(value)) {
                out += big_integer_digits(value);
                break;
            }
            const auto& bytes = value.get_binary();
            append_literal_bytes(
                out, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
            break;
        }
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
                // The separator goes before each member but the first, so an empty object gives {}
                // and nothing trails the last.
                if (!first) out += ", ";
                first = false;
                append_text(out, key, true, choose_quote(key));
                out += ": ";
                append_literal(out, member);
            }
            out += '}';
            break;
        }
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& item : value.get_ref<const Json::array_t&>()) {
                if (!first) out += ", ";
                first = false;
                append_literal(out, item);
            }
            out += ']';
            break;
        }
        case Json::value_t::discarded:
            // Only a parser callback produces one; shown the way the JSON library shows it.
            out += "<discarded>";
            break;
    }
}

std::string literal(const Json& value) {
    std::string out;
    append_literal(out, value);
    return out;
}

}  // namespace tuya
