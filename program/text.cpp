/*
 * Walks UTF-8 one code point at a time and classifies code points as whitespace or decimal digits.
 * strip and length share next_code_point as their cursor: it moves on by at least one byte each
 * time, so their loops end on malformed input too. Bytes that do not decode are not dropped: strip
 * treats them as content and length counts each as one.
 */
#include "program/text.hpp"

#include <algorithm>
#include <array>

#include "tuya/codec/utf8.hpp"

namespace dustel::program {
namespace text {

// `pos` must lie inside the text, as the loops here ensure: substr throws when it is past the end.
std::optional<char32_t> next_code_point(std::string_view utf8, std::size_t& pos) {
    const tuya::Utf8Sequence sequence = tuya::decode_utf8(utf8.substr(pos));
    if (sequence.length == 0) {
        ++pos;
        return std::nullopt;
    }
    pos += sequence.length;
    return sequence.code_point;
}

bool is_whitespace(char32_t c) {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x1C:
        case 0x1D:
        case 0x1E:
        case 0x1F:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view strip(std::string_view utf8) {
    // These starting values are crossed on purpose: empty or all-whitespace text leaves them so,
    // and the result is an empty view.
    std::size_t begin = utf8.size();
    std::size_t end = 0;
    for (std::size_t pos = 0; pos < utf8.size();) {
        const std::size_t start = pos;
        const auto c = next_code_point(utf8, pos);
        if (c && is_whitespace(*c)) continue;
        begin = std::min(begin, start);
        // `end` follows the last content seen, so inner whitespace stays: for " a b " begin
        // becomes 1 and end 4, which gives "a b".
        end = pos;
    }
    return begin < end ? utf8.substr(begin, end - begin) : std::string_view{};
}

int decimal_value(char32_t c) {
    // The zero of every run of ten decimal digits in Unicode 14.0, the version Python 3.11 uses:
    //   python3 -c "import unicodedata; print([hex(c) for c in range(0x110000)
    //                if unicodedata.decimal(chr(c), -1) == 0])"
    static constexpr std::array<char32_t, 66> zeros = {
        0x30,    0x660,   0x6F0,   0x7C0,   0x966,   0x9E6,   0xA66,   0xAE6,   0xB66,   0xBE6,
        0xC66,   0xCE6,   0xD66,   0xDE6,   0xE50,   0xED0,   0xF20,   0x1040,  0x1090,  0x17E0,
        0x1810,  0x1946,  0x19D0,  0x1A80,  0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,
        0xA8D0,  0xA900,  0xA9D0,  0xA9F0,  0xAA50,  0xABF0,  0xFF10,  0x104A0, 0x10D30, 0x11066,
        0x110F0, 0x11136, 0x111D0, 0x112F0, 0x11450, 0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0,
        0x11950, 0x11C50, 0x11D50, 0x11DA0, 0x16A60, 0x16AC0, 0x16B50, 0x1D7CE, 0x1D7D8, 0x1D7E2,
        0x1D7EC, 0x1D7F6, 0x1E140, 0x1E2F0, 0x1E950, 0x1FBF0};
    // The binary search needs the table in ascending order. For U+0663 it stops at 0x6F0, the zero
    // before that is 0x660, and the offset is 3. For "A" (0x41) the zero before is 0x30 and the
    // offset 17, so it is no digit.
    const auto after = std::upper_bound(zeros.begin(), zeros.end(), c);
    // Below U+0030 there is no earlier zero, and `after - 1` would point before the table.
    if (after == zeros.begin()) return -1;
    const char32_t offset = c - *(after - 1);
    return offset < 10 ? static_cast<int>(offset) : -1;
}

std::size_t length(std::string_view utf8) {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < utf8.size(); ++count) next_code_point(utf8, pos);
    return count;
}

}  // namespace text

}  // namespace dustel::program
