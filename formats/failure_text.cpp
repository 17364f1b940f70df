#include "formats/failure_text.hpp"

#include "tuya/codec/errors.hpp"

namespace dustel::formats {

std::string failure_text(const std::exception& failure) {
    // TCP connected and nothing answered the agreement: a device of another version ignores a
    // frame it cannot read, so the version is the likelier fault than the network.
    if (const auto* unanswered = dynamic_cast<const tuya::SessionKeyTimeout*>(&failure))
        return std::string(failure.what()) + "; does the vacuum speak protocol " +
               unanswered->version.text() + " (`version` in the credentials file)?";
    return failure.what();
}

}  // namespace dustel::formats
