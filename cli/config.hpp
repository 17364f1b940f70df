#pragma once
// The credentials file: key = value lines giving the device id, its address and the local key.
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

}  // namespace dustel::cli
