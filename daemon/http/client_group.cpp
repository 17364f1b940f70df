/*
 * Reduces a client's address to the text its limits are counted under: IPv4 whole, IPv6 cut to its
 * network half.
 */
#include "daemon/http/client_group.hpp"

#include <algorithm>

namespace dustel::web {

asio::ip::address plain_address(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return address;
}

std::string client_group(const asio::ip::address& address) {
    const auto plain = plain_address(address);
    if (plain.is_v4()) return plain.to_string();
    auto bytes = plain.to_v6().to_bytes();
    // Bytes 0 to 7 are the /64; the host's own half becomes zero.
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return asio::ip::address_v6(bytes).to_string() + "/64";
}

}  // namespace dustel::web
