#pragma once
// The page's settings in the credentials file: where it listens, its password (always required)
// and the further names it may be reached by. Off without `http`.
#include <asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace dustel::web {

/// The values of the three keys as the credentials file gives them (absent when not written).
struct WebSettingValues {
    std::optional<std::string> http{};
    std::optional<std::string> http_password{};
    std::optional<std::string> http_hosts{};
};

struct WebSettings {
    /// `::` is every address, IPv4 and IPv6 alike.
    asio::ip::address address;
    std::uint16_t port = 0;
    /// Never empty from web_settings(); a server given none asks for no login (tests). A
    /// secret: never logged or shown.
    std::string password{};
    /// Further names of this machine that the page may be reached by, in lower case.
    std::vector<std::string> hosts{};
};

/// A value that cannot be used. The text names the key and never shows the password.
class WebSettingError : public std::invalid_argument {
  public:
    WebSettingError(std::string key, const std::string& text)
        : std::invalid_argument(key + ": " + text), key(std::move(key)) {}
    std::string key;
};

/// The settings from the keys' values, or nothing when `http` is absent. Throws WebSettingError.
std::optional<WebSettings> web_settings(const WebSettingValues& values);

}  // namespace dustel::web
