/*
 * Turns the raw texts of the three keys into checked WebSettings, or throws a WebSettingError that
 * names the key. `web_settings` works in a fixed order, address, password, host names, so the
 * first value that fails is the one reported. Blanks around the address and around each host name
 * are dropped, while the password is taken exactly as written.
 */
#include "daemon/web/settings.hpp"

#include <algorithm>
#include <charconv>

namespace dustel::web {
namespace {

constexpr std::string_view SPACE = " \t";

// The result is a view into `text`, which must outlive it. Text of nothing but blanks gives an
// empty view; without that test substr would be called with npos and throw. For " ab " the first
// kept index is 1 and the last 2, so 2 - 1 + 1 = 2 characters stay.
std::string_view strip(std::string_view text) {
    const auto first = text.find_first_not_of(SPACE);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(SPACE) - first + 1);
}

[[noreturn]] void bad_address() {
    throw WebSettingError("http",
                          "expected ADDRESS:PORT, an IP address of this machine and a port from 1 "
                          "to 65535, such as 127.0.0.1:8080 or [::1]:8080");
}

std::pair<asio::ip::address, std::uint16_t> address_and_port(std::string_view text) {
    std::string_view host;
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        // For [::1]:8080 the bracket closes at index 4, so the host is the 3 characters from index
        // 1 and the port starts at index 6.
        const auto close = text.find(']');
        if (close == std::string_view::npos || text.substr(close, 2) != "]:") bad_address();
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) bad_address();
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        // An IPv6 address goes in brackets, so that its last group is not taken for the port.
        if (host.find(':') != std::string_view::npos) bad_address();
    }
    std::error_code error;
    const auto address = asio::ip::make_address(std::string(host), error);
    if (error || host.find('%') != std::string_view::npos) bad_address();
    if (address.is_v6() && !text.starts_with('[')) bad_address();
    unsigned number = 0;
    const auto [end, parsed] = std::from_chars(port.data(), port.data() + port.size(), number);
    // from_chars stops at the first character that is not a digit, so `end` must reach the end of
    // the text: 80x is refused. The range test also means that the cast to 16 bits loses nothing.
    if (port.empty() || port.front() == '+' || parsed != std::errc{} ||
        end != port.data() + port.size() || number < 1 || number > 65535)
        bad_address();
    return {address, static_cast<std::uint16_t>(number)};
}

bool name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// A host name or an IPv4 address; an IPv6 address in brackets.
bool valid_host(std::string_view name) {
    if (name.empty() || name.size() > 253) return false;
    if (name.front() == '[') {
        // This refuses a lone [ too, so size() - 2 below cannot wrap round.
        if (name.back() != ']') return false;
        std::error_code error;
        const auto address =
            asio::ip::make_address_v6(std::string(name.substr(1, name.size() - 2)), error);
        return !error && address.scope_id() == 0;
    }
    return name.front() != '-' && name.front() != '.' &&
           std::all_of(name.begin(), name.end(), name_char);
}

std::vector<std::string> host_names(std::string_view list) {
    std::vector<std::string> names;
    std::size_t start = 0;
    for (;;) {
        const auto comma = list.find(',', start);
        // For the last name `comma` is npos, and substr cuts the huge length down to what is left.
        // A trailing comma leaves an empty name, which valid_host refuses. Lower-casing comes
        // before the check, which accepts only lower case, and before the search for duplicates,
        // so Vacuum.home,vacuum.home gives one entry.
        std::string name{strip(list.substr(start, comma - start))};
        std::transform(name.begin(), name.end(), name.begin(), [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        });
        if (!valid_host(name))
            throw WebSettingError("http_hosts",
                                  "expected host names separated by commas, such as "
                                  "vacuum.home,raspberrypi.local");
        if (std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(std::move(name));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return names;
}

}  // namespace

std::optional<WebSettings> web_settings(const WebSettingValues& values) {
    if (!values.http) return std::nullopt;
    WebSettings settings;
    std::tie(settings.address, settings.port) = address_and_port(strip(*values.http));
    if (values.http_password) settings.password = *values.http_password;
    // On loopback too: any user of this machine reaches loopback, and the page would give them
    // the vacuum that the control socket's permissions keep from them.
    if (settings.password.empty())
        throw WebSettingError("http_password", "required with http: the page always asks for one");
    // A blank list counts as absent here, because host_names would refuse its single empty name.
    if (values.http_hosts && !strip(*values.http_hosts).empty())
        settings.hosts = host_names(*values.http_hosts);
    return settings;
}

}  // namespace dustel::web
