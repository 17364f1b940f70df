#pragma once
// The credentials file: key = value lines giving the device id, its address and the local key,
// and optionally the protocol version, the port and the control socket.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace dustel::cli {

struct Credentials {
    std::string device_id;
    std::string ip;
    std::string local_code;
    // As written in the file; each program that uses one checks it. dustel reads the version
    // and the control socket, dustelctl all three.
    std::optional<std::string> version{};
    std::optional<std::string> port{};
    std::optional<std::string> control_socket{};
};

/// The credentials file does not exist (or cannot even be looked at).
class ConfigFileNotFound : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// A required key is missing; `keys` names them, as the text does: "device_id, local_code".
class MissingConfigKeys : public std::invalid_argument {
  public:
    explicit MissingConfigKeys(const std::string& keys)
        : std::invalid_argument("Missing keys in config: " + keys), keys(keys) {}
    std::string keys;
};

/// Reads the credentials file at `path`.
/// Throws ConfigFileNotFound when the path does not exist, MissingConfigKeys when a required
/// key is missing, std::system_error for any other failure to open or read it (text that is not
/// UTF-8 fails with std::errc::illegal_byte_sequence). No value of the file appears in an error.
Credentials parse_dustel_config(const std::string& path);

}  // namespace dustel::cli
