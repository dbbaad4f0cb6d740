#pragma once
// The public-address test of downloads: which IP addresses a download may
// connect to. It lives with the resolution that applies it; the URL rules of
// tvl::sources::http and the web search's rules use the same tables.
//
// Pure functions; any thread.

#include "base/url/url.h"

namespace tvl::sources::http {

// Public unless in 0/8, 10/8, 100.64/10, 127/8, 169.254/16, 172.16/12,
// 192.0.0/24, 192.0.2/24, 192.168/16, 198.18/15, 198.51.100/24,
// 203.0.113/24, or at or above 224.0.0.0.
bool public_v4(const url::Ipv4Address& address);
// IPv4 by the table above (IPv4-mapped IPv6 too); other IPv6 only inside
// 2000::/3 and outside 2001:db8::/32, 2001::/23 and 2002::/16.
bool public_ip(const url::IpAddress& address);

}  // namespace tvl::sources::http
