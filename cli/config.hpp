#pragma once
// The credentials file: key = value lines giving the device id, its address and the local key.
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace dustel::cli {

struct Credentials {
    std::string device_id;
    std::string ip;
    std::string local_code;
};

/// The credentials file does not exist (or cannot even be looked at).
class ConfigFileNotFound : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// Reads the credentials file at `path`.
/// Throws ConfigFileNotFound when the path does not exist, std::invalid_argument when a required
/// key is missing, std::system_error for any other failure to open or read it (text that is not
/// UTF-8 fails with std::errc::illegal_byte_sequence). No value of the file appears in an error.
Credentials parse_dustel_config(const std::string& path);

// Text handling shared with the argument parser: code points, and whitespace as Python's
// str.strip() and int() see it.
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
}  // namespace dustel::cli
