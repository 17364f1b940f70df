#pragma once
// Protocol version: two small numbers compared in order, so that 3.1 < 3.3 < 3.4.
#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace tuya {

struct ProtocolVersion {
    unsigned major_number = 3;
    unsigned minor_number = 3;

    auto operator<=>(const ProtocolVersion&) const = default;

    /// "3.3"
    std::string text() const {
        return std::to_string(major_number) + "." + std::to_string(minor_number);
    }
};

inline constexpr ProtocolVersion VERSION_3_1{3, 1};
inline constexpr ProtocolVersion VERSION_3_3{3, 3};
/// From 3.4 on, every connection first agrees a session key, frames carry an HMAC (3.4) or are
/// AES-GCM sealed (3.5), and status and set requests have commands and payloads of their own.
inline constexpr ProtocolVersion VERSION_3_4{3, 4};
inline constexpr ProtocolVersion VERSION_3_5{3, 5};

/// The versions a program offers its users, as they write them.
inline constexpr std::string_view SUPPORTED_VERSIONS = "3.1, 3.3, 3.4, 3.5";

/// One of SUPPORTED_VERSIONS, or nothing.
inline std::optional<ProtocolVersion> parse_supported_version(std::string_view text) {
    for (const ProtocolVersion version : {VERSION_3_1, VERSION_3_3, VERSION_3_4, VERSION_3_5})
        if (text == version.text()) return version;
    return std::nullopt;
}

}  // namespace tuya
