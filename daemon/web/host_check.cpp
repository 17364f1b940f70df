/*
 * Decides whether a request's Host and Origin name this server, by comparing text brought to one
 * form; no name is resolved. origin_allowed strips the scheme and hands the rest to host_allowed,
 * which splits off the port, lowers the name and tries the listed names, the connection's local
 * address and localhost in turn.
 */
#include "daemon/web/host_check.hpp"

#include <algorithm>
#include <asio/ip/address.hpp>

namespace dustel::web {
namespace {

// Changes ASCII letters only, whatever the locale. The entries of rules.names are compared as they
// are, so they must be in lower case already.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return out;
}

// The address as a Host header writes it: IPv6 in brackets.
std::string host_form(std::string_view address) {
    std::error_code error;
    const auto parsed = asio::ip::make_address(std::string(address), error);
    if (error) return {};
    if (parsed.is_v6()) {
        const auto v6 = parsed.to_v6();
        if (v6.is_v4_mapped())
            return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
        return "[" + parsed.to_string() + "]";
    }
    return parsed.to_string();
}

bool loopback(std::string_view address) {
    std::error_code error;
    const auto parsed = asio::ip::make_address(std::string(address), error);
    if (error) return false;
    if (parsed.is_v6() && parsed.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, parsed.to_v6()).is_loopback();
    return parsed.is_loopback();
}

}  // namespace

bool host_allowed(std::string_view host, const HostRules& rules, std::string_view local_address) {
    std::string_view name = host;
    std::string_view port;
    // A colon starts the port only behind the closing bracket: "[::1]:8080" gives "[::1]" and
    // "8080", while the colons inside a bare "[::1]" leave it whole.
    const auto close = host.rfind(']');
    const auto colon = host.rfind(':');
    if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
        name = host.substr(0, colon);
        port = host.substr(colon + 1);
    }
    if (port.empty()) {
        // "name:" and a missing port are only the default port.
        if (rules.port != 80 || (colon != std::string_view::npos && name.size() != host.size()))
            return false;
    } else if (port != std::to_string(rules.port)) {
        return false;
    }
    if (name.empty()) return false;
    const std::string wanted = lower(name);
    if (std::find(rules.names.begin(), rules.names.end(), wanted) != rules.names.end()) return true;
    if (const auto local = host_form(local_address); !local.empty() && local == wanted) return true;
    return wanted == "localhost" && loopback(local_address);
}

bool origin_allowed(std::string_view origin, const HostRules& rules,
                    std::string_view local_address) {
    constexpr std::string_view SCHEME = "http://";
    if (origin.size() <= SCHEME.size() || lower(origin.substr(0, SCHEME.size())) != SCHEME)
        return false;
    const std::string_view host = origin.substr(SCHEME.size());
    // An origin is a scheme, host and port only; a path, query, fragment or user name makes it
    // something else.
    if (host.find_first_of("/?#@") != std::string_view::npos) return false;
    return host_allowed(host, rules, local_address);
}

}  // namespace dustel::web
