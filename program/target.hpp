#pragma once
// The vacuum a program talks to: its credentials, from the command line or the credentials file,
// and the protocol version, port and control socket the file may add. dustelctl and dusteld take
// them alike; each says a problem in its own words around the one text made here.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "program/credentials.hpp"
#include "tuya/codec/version.hpp"

namespace dustel::program {

/// The address that asks for the vacuum's own announcement instead.
inline constexpr std::string_view AUTO_ADDRESS = "auto";

struct Target {
    std::string device_id;
    std::string ip;
    std::string local_code;
    tuya::ProtocolVersion version = tuya::VERSION_3_3;
    std::uint16_t port = DEFAULT_PORT;
    /// The credentials file's control_socket, as written; nothing without the key or the file.
    std::optional<std::string> control_socket{};
    /// Who besides its owner may read the credentials file (CredentialsFile::open_to_others);
    /// nothing when no one else may, or without the file.
    std::optional<std::string> file_open_to_others{};

    /// "abc123 at 192.168.1.20:6668"; never the key.
    std::string where() const;
};

/// The three credentials as the command line gave them; all empty when none was given.
struct GivenCredentials {
    std::string device_id;
    std::string ip;
    std::string local_code;
};

/// What is wrong with the credentials, as the text of a usage error; it never shows the key.
struct TargetProblem {
    std::string text;
};

/// The credentials given on the command line when any of the three is given (the file at
/// `config` is then not read at all), else those of the file with its version, port and control
/// socket; `file`, when given, then receives the whole file for the program's own keys.
std::variant<Target, TargetProblem> resolve_target(const GivenCredentials& given,
                                                   const std::string& config,
                                                   CredentialsFile* file = nullptr);

}  // namespace dustel::program
