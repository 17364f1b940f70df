/*
 * Turns a cloud refusal into one line that says what went wrong and what the user can do about it.
 * refusal_text picks the advice by the code, and for a bad signature it first compares the two
 * clocks, since the request's time is part of what is signed. The cloud's own words pass through
 * printable_text before they are shown.
 */
#include "setup/cloud_failure.hpp"

#include <cstdlib>

#include "setup/regions.hpp"
#include "tuya/codec/literal.hpp"

namespace dustel::setup {
namespace {

// "(1004 sign invalid)": the code and the cloud's own words, which come from the network and
// are shown with any control character escaped.
std::string quoted(const CloudRefusal& refusal) {
    std::string out = "(" + std::to_string(refusal.code);
    if (!refusal.message.empty()) out += " " + tuya::printable_text(refusal.message);
    return out + ")";
}

// off_ms is the server's time minus this machine's, so a positive value means this machine is
// behind. Rounded to the nearest minute: 90,000 ms gives (90,000 + 30,000) / 60,000 = 2 minutes
// behind, and -3,600,000 ms gives 60 minutes ahead.
std::string clock_text(std::int64_t off_ms) {
    const std::int64_t minutes = (std::llabs(off_ms) + 30'000) / 60'000;
    return "this machine's clock is " + std::to_string(minutes) +
           (minutes == 1 ? " minute " : " minutes ") + (off_ms > 0 ? "behind" : "ahead of") +
           " the server's; set it right (timedatectl set-ntp true) and try again";
}

}  // namespace

std::string refusal_text(const CloudRefusal& refusal, const CloudPlace& place) {
    using namespace cloud_code;
    switch (refusal.code) {
        case SIGN_INVALID: {
            const std::string start =
                "the cloud refused the request's signature " + quoted(refusal) + ": ";
            // Without the server's time the clocks cannot be compared, and the advice falls to the
            // Access Secret, as it does when they differ by less than CLOCK_OFF_MS.
            if (refusal.server_time) {
                const std::int64_t off = *refusal.server_time - refusal.local_time;
                if (std::llabs(off) >= CLOCK_OFF_MS) return start + clock_text(off);
            }
            return start +
                   "the Access Secret does not match the Access ID; copy both again from the "
                   "cloud project's overview";
        }
        case SUBSCRIPTION_EXPIRED:
            return "the cloud project's subscription to the IoT Core service has expired " +
                   quoted(refusal) +
                   ": renew it on the IoT platform (the project's Service API page, or "
                   "Cloud Services, IoT Core), then try again";
        case CLIENT_ID_INVALID:
            // With no region known, the host stands in for it in the text.
            return (place.region.empty() ? "the cloud at " + place.host
                                         : "the cloud of region " + place.region) +
                   " does not know this Access ID " + quoted(refusal) +
                   ": check the Access ID, or give the region of the project's data centre: "
                   "--region " +
                   other_region_codes(place.region);
        case PERMISSION_DENIED:
            return "the cloud project may not list the devices " + quoted(refusal) +
                   ": link the app account to the project (its Devices page, Link App "
                   "Account) and check that the IoT Core service is among its APIs";
        // Also takes TOKEN_INVALID, which gets here when a renewed token is refused too. With no
        // message, the text ends at the code.
        default:
            return "the cloud API answered " + std::to_string(refusal.code) +
                   (refusal.message.empty() ? "" : ": " + tuya::printable_text(refusal.message));
    }
}

}  // namespace dustel::setup
