#pragma once
// Which Host and Origin a request may carry. A page reached under a name the user did not give
// is refused, so that a site whose name an attacker re-points at this machine (DNS rebinding)
// gets nothing, and so is a request that another site's page sends (cross-site).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dustel::web {

struct HostRules {
    std::uint16_t port = 0;
    /// Names and addresses in lower case, IPv6 addresses in brackets: the configured address
    /// (unless it is a wildcard) and the names the user listed.
    std::vector<std::string> names;
};

/// Whether a Host header names this server: one of the rules' names, the address the request
/// came in on (`local_address`, as text), or "localhost" when that address is a loopback one;
/// with the server's port, which may be left out when it is 80.
bool host_allowed(std::string_view host, const HostRules& rules, std::string_view local_address);

/// Whether an Origin header is this server's own: "http://" and a host that host_allowed takes.
bool origin_allowed(std::string_view origin, const HostRules& rules,
                    std::string_view local_address);

}  // namespace dustel::web
