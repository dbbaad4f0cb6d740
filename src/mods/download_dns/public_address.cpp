/*
 * Decides whether an IP address counts as public. IPv4 addresses, plain or mapped into IPv6, are
 * checked against one table of refused ranges, while other IPv6 addresses go through fixed prefix
 * tests. No state is kept between calls.
 */
#include "mods/download_dns/public_address.h"

#include <variant>

namespace tvl::sources::http {
namespace {

struct Range {
  std::uint32_t base;
  int prefix;
};

constexpr std::uint32_t v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return url::Ipv4Address::from_octets(a, b, c, d).value;
}

constexpr Range kNonPublicV4[] = {
    {v4(0, 0, 0, 0), 8},      {v4(10, 0, 0, 0), 8},     {v4(100, 64, 0, 0), 10},  {v4(127, 0, 0, 0), 8},
    {v4(169, 254, 0, 0), 16}, {v4(172, 16, 0, 0), 12},  {v4(192, 0, 0, 0), 24},   {v4(192, 0, 2, 0), 24},
    {v4(192, 168, 0, 0), 16}, {v4(198, 18, 0, 0), 15},  {v4(198, 51, 100, 0), 24}, {v4(203, 0, 113, 0), 24},
    {v4(224, 0, 0, 0), 3},  // 224.0.0.0 and above: multicast, reserved, broadcast
};

bool in(std::uint32_t value, const Range& r) {
  const std::uint32_t mask = r.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - r.prefix);
  return (value & mask) == (r.base & mask);
}

}  // namespace

bool public_v4(const url::Ipv4Address& address) {
  for (const auto& r : kNonPublicV4)
    if (in(address.value, r)) return false;
  return true;
}

bool public_ip(const url::IpAddress& address) {
  if (const auto* a = std::get_if<url::Ipv4Address>(&address)) return public_v4(*a);
  const auto& a6 = std::get<url::Ipv6Address>(address);
  // Must precede the prefix tests: a mapped address lies outside 2000::/3 and would otherwise be
  // refused even when its IPv4 part is public.
  if (auto mapped = a6.mapped_ipv4()) return public_v4(*mapped);
  const auto& p = a6.pieces;
  if ((p[0] & 0xE000) != 0x2000) return false;          // outside 2000::/3
  if (p[0] == 0x2001 && p[1] == 0x0db8) return false;   // documentation
  if (p[0] == 0x2001 && p[1] < 0x0200) return false;    // protocol assignments, 2001::/23
  if (p[0] == 0x2002) return false;                     // 6to4
  return true;
}

}  // namespace tvl::sources::http
