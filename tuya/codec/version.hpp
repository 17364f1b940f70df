#pragma once
// Protocol version: two small numbers compared in order, so that 3.1 < 3.3.
#include <compare>
#include <string>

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

inline constexpr ProtocolVersion VERSION_3_3{3, 3};

}  // namespace tuya
