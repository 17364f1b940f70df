#pragma once
// Whom the web server's limits count a connection against. An IPv4 client of a dual-stack socket
// arrives as ::ffff:a.b.c.d and is that IPv4 address; an IPv6 host is handed a whole /64 by its
// network, so its addresses count as one client, or it would spend them to get around every
// bound kept per client.
#include <asio/ip/address.hpp>
#include <string>

namespace dustel::web {

/// The address itself, or the IPv4 address that an IPv4-mapped IPv6 address carries.
asio::ip::address plain_address(const asio::ip::address& address);

/// The name a client's limits are kept under: an IPv4 address as text ("192.168.1.5"); an IPv6
/// address's /64 ("2001:db8:1:2::/64").
std::string client_group(const asio::ip::address& address);

}  // namespace dustel::web
