#pragma once
// Text as the command line and the credentials file see it: code points, and whitespace and
// digits as Python's str.strip() and int() know them. Those are the Unicode rules, so a
// credentials line indented with a no-break space or a time written in full-width digits reads
// as a user expects, not only their ASCII forms.
#include <cstddef>
#include <optional>
#include <string_view>

namespace dustel::program {
namespace text {

/// Decodes the UTF-8 sequence at `pos` and moves past it; a byte that starts no valid sequence
/// yields nullopt and is passed over alone.
std::optional<char32_t> next_code_point(std::string_view utf8, std::size_t& pos);

/// Whitespace in Python's sense: ASCII whitespace, \x1c-\x1f, \x85 and the Unicode spaces.
bool is_whitespace(char32_t c);

/// The text without leading and trailing whitespace.
std::string_view strip(std::string_view utf8);

/// The value of a decimal digit of any script (Unicode category Nd), or -1.
int decimal_value(char32_t c);

/// Number of code points, a byte that is not valid UTF-8 counting as one.
std::size_t length(std::string_view utf8);

}  // namespace text

}  // namespace dustel::program
