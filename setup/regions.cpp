/*
 * Holds the table of cloud regions and answers questions about it. The table is a constant with
 * static lifetime, so the span handed out stays valid for the whole run.
 */
#include "setup/regions.hpp"

#include <array>
#include <vector>

namespace dustel::setup {
namespace {

constexpr std::array REGIONS = {
    Region{"cn", "China", "openapi.tuyacn.com"},
    Region{"us", "Western America", "openapi.tuyaus.com"},
    Region{"us-e", "Eastern America", "openapi-ueaz.tuyaus.com"},
    Region{"eu", "Central Europe", "openapi.tuyaeu.com"},
    Region{"eu-w", "Western Europe", "openapi-weaz.tuyaeu.com"},
    Region{"in", "India", "openapi.tuyain.com"},
    Region{"sg", "Singapore", "openapi-sg.iotbing.com"},
};

}  // namespace

std::span<const Region> regions() {
    return REGIONS;
}

std::optional<Region> find_region(std::string_view code) {
    // The match is exact, including case; an empty code finds nothing.
    for (const Region& region : REGIONS)
        if (region.code == code) return region;
    return std::nullopt;
}

std::string other_region_codes(std::string_view except) {
    std::vector<std::string_view> codes;
    for (const Region& region : REGIONS)
        if (region.code != except) codes.push_back(region.code);
    std::string out;
    for (std::size_t i = 0; i < codes.size(); ++i) {
        // The last separator is " or ": leaving out "cn" gives "us, us-e, eu, eu-w, in or sg". A
        // code not in the table leaves out none.
        if (i > 0) out += i + 1 == codes.size() ? " or " : ", ";
        out += codes[i];
    }
    return out;
}

}  // namespace dustel::setup
