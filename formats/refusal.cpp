/*
 * Treats a missing return code like 0, as acceptance; any other code is handed back and can be put
 * into words.
 */
#include "formats/refusal.hpp"

namespace dustel::formats {

std::optional<std::uint32_t> refusal(const tuya::Message& acknowledgement) {
    if (acknowledgement.return_code.value_or(0) == 0) return std::nullopt;
    return acknowledgement.return_code;
}

std::string refusal_text(std::uint32_t return_code) {
    return "the vacuum refused the command (return code " + std::to_string(return_code) + ")";
}

}  // namespace dustel::formats
