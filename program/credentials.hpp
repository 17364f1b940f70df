#pragma once
// The credentials file: key = value lines giving the device id, its address and the local key,
// and optionally the protocol version, the port and the control socket; the daemon keeps its own
// settings (mqtt*, http*) in the same file. Every program reads it here, and each check of a
// value has one text, whichever program makes it.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tuya/codec/version.hpp"

namespace dustel::program {

inline constexpr std::string_view DEFAULT_CONFIG = "/etc/dustel.conf";
inline constexpr std::uint16_t DEFAULT_PORT = 6668;

/// Every key of the file with its value, both stripped; a later line with the same key has
/// replaced an earlier one. Values may be secrets (local_code, mqtt_password, http_password):
/// nothing here prints or logs them.
class CredentialsFile {
  public:
    /// The lines of `content`, which must be UTF-8 (the caller has checked).
    static CredentialsFile parse(std::string_view content);

    /// The value of `key`, or nothing when the file does not have it.
    std::optional<std::string> value(std::string_view key) const;
    /// value() as a function, for the readers of further settings (the daemon's mqtt* and
    /// http* keys); it refers to this file, which must outlive it.
    std::function<std::optional<std::string>(std::string_view key)> lookup() const;

    /// Who besides its owner may read the file, in words ("its group and every user (mode
    /// 0644)"), as read_credentials_file found it; nothing when no one else may.
    const std::optional<std::string>& open_to_others() const { return open_to_others_; }

  private:
    friend CredentialsFile read_credentials_file(const std::string& path);
    std::map<std::string, std::string, std::less<>> values_;
    std::optional<std::string> open_to_others_;
};

struct Credentials {
    std::string device_id;
    std::string ip;
    std::string local_code;
    // As written in the file; each program that uses one checks it with the functions below.
    // dustel reads the version and the control socket, dustelctl all three.
    std::optional<std::string> version{};
    std::optional<std::string> port{};
    std::optional<std::string> control_socket{};
    /// CredentialsFile::open_to_others.
    std::optional<std::string> open_to_others{};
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

/// A value of the file that the program cannot use. The text names the key and shows the value
/// only for keys that are no secret.
class BadCredential : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

/// Reads the whole file at `path`, and finds out who besides its owner may read it: its owning
/// group, a group its access list names, or every user. A user its access list names is let in
/// on purpose (systemd hands a service its credentials so) and counts for nothing.
/// Throws ConfigFileNotFound when the path does not exist, std::system_error for any other
/// failure to open or read it (text that is not UTF-8 fails with
/// std::errc::illegal_byte_sequence). No value of the file appears in an error.
CredentialsFile read_credentials_file(const std::string& path);

/// The credentials among the file's keys. Throws MissingConfigKeys when a required key is
/// missing.
Credentials credentials_of(const CredentialsFile& file);

/// Reads the credentials file at `path`: read_credentials_file, then credentials_of.
Credentials parse_dustel_config(const std::string& path);

/// What each program says of a credentials file that others than its owner may read (dusteld
/// refuses it, the others go on): "the credentials file PATH may be read by WHO; chmod 600
/// PATH", `who` being CredentialsFile::open_to_others.
std::string open_credentials_text(std::string_view path, std::string_view who);

/// The names among device_id, ip and local_code, in this order, whose flag is set, joined with
/// ", ": what a missing-credentials text lists.
std::string missing_names(bool device_id, bool ip, bool local_code);

/// The protocol version the file names; 3.3 without the key. Throws BadCredential for a version
/// the programs cannot speak.
tuya::ProtocolVersion credentials_version(const Credentials& credentials);

/// The port the file names; 6668 without the key. Throws BadCredential for anything but a
/// decimal number from 1 to 65535; the text names `path`.
std::uint16_t credentials_port(const Credentials& credentials, std::string_view path);

/// A decimal number from 1 to 65535; nothing for any other text.
std::optional<std::uint16_t> parse_port(std::string_view text);

}  // namespace dustel::program
