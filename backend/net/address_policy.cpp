#include "backend/net/address_policy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace quorvel::backend::net {
namespace {

struct V4Range {
  std::uint32_t base;
  int bits;
};

constexpr std::uint32_t v4(int a, int b, int c, int d) {
  return (std::uint32_t(a) << 24) | (std::uint32_t(b) << 16) | (std::uint32_t(c) << 8) | std::uint32_t(d);
}

// Every IPv4 block that is not globally reachable (IANA special-purpose registry).
constexpr V4Range kNotGlobalV4[] = {
    {v4(0, 0, 0, 0), 8},       {v4(10, 0, 0, 0), 8},     {v4(100, 64, 0, 0), 10}, {v4(127, 0, 0, 0), 8},
    {v4(169, 254, 0, 0), 16},  {v4(172, 16, 0, 0), 12},  {v4(192, 0, 0, 0), 24},  {v4(192, 0, 2, 0), 24},
    {v4(192, 31, 196, 0), 24}, {v4(192, 52, 193, 0), 24}, {v4(192, 88, 99, 0), 24}, {v4(192, 168, 0, 0), 16},
    {v4(192, 175, 48, 0), 24}, {v4(198, 18, 0, 0), 15},  {v4(198, 51, 100, 0), 24}, {v4(203, 0, 113, 0), 24},
    {v4(224, 0, 0, 0), 4},     {v4(240, 0, 0, 0), 4},
};

bool in_v4(std::uint32_t address, const V4Range& range) {
  const std::uint32_t mask = range.bits == 0 ? 0 : ~std::uint32_t(0) << (32 - range.bits);
  return (address & mask) == (range.base & mask);
}

std::uint32_t v4_at(const std::array<std::uint8_t, 16>& bytes, std::size_t at) {
  return v4(bytes[at], bytes[at + 1], bytes[at + 2], bytes[at + 3]);
}

bool global_v4(std::uint32_t address) {
  for (const V4Range& range : kNotGlobalV4) {
    if (in_v4(address, range)) return false;
  }
  return true;
}

// True when the first `bits` bits of `bytes` equal those of `prefix`.
bool has_prefix(const std::array<std::uint8_t, 16>& bytes, std::initializer_list<std::uint8_t> prefix, int bits) {
  std::array<std::uint8_t, 16> p{};
  std::copy(prefix.begin(), prefix.end(), p.begin());
  for (int i = 0; i < bits; ++i) {
    const int byte = i / 8, bit = 7 - i % 8;
    if (((bytes[byte] >> bit) & 1) != ((p[byte] >> bit) & 1)) return false;
  }
  return true;
}

// The IPv4 address an IPv6 form carries: mapped (::ffff:0:0/96), NAT64 (64:ff9b::/96) and
// 6to4 (2002::/16).
std::optional<std::uint32_t> carried_v4(const std::array<std::uint8_t, 16>& b) {
  if (has_prefix(b, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96)) return v4_at(b, 12);
  if (has_prefix(b, {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0}, 96)) return v4_at(b, 12);
  if (has_prefix(b, {0x20, 0x02}, 16)) return v4_at(b, 2);
  return std::nullopt;
}

}  // namespace

std::optional<IpAddress> parse_ip(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  const std::string s(text);
  IpAddress address;
  if (inet_pton(AF_INET, s.c_str(), address.bytes.data()) == 1) return address;
  address.v6 = true;
  if (inet_pton(AF_INET6, s.c_str(), address.bytes.data()) == 1) return address;
  return std::nullopt;
}

std::string ip_text(const IpAddress& address) {
  char out[INET6_ADDRSTRLEN] = {};
  inet_ntop(address.v6 ? AF_INET6 : AF_INET, address.bytes.data(), out, sizeof out);
  return out;
}

std::optional<IpAddress> ip_of(const sockaddr* address) {
  if (!address) return std::nullopt;
  IpAddress ip;
  if (address->sa_family == AF_INET) {
    std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, 4);
    return ip;
  }
  if (address->sa_family == AF_INET6) {
    ip.v6 = true;
    std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, 16);
    return ip;
  }
  return std::nullopt;
}

bool is_global_address(const IpAddress& address) {
  if (!address.v6) return global_v4(v4_at(address.bytes, 0));
  const auto& b = address.bytes;
  if (const auto carried = carried_v4(b)) return global_v4(*carried);
  // Global unicast is 2000::/3; inside it, the blocks set apart for protocols (Teredo
  // included), documentation and benchmarking are not reachable as such.
  if (!has_prefix(b, {0x20}, 3)) return false;
  if (has_prefix(b, {0x20, 0x01, 0x00}, 23)) return false;        // 2001::/23
  if (has_prefix(b, {0x20, 0x01, 0x0d, 0xb8}, 32)) return false;  // 2001:db8::/32
  if (has_prefix(b, {0x3f, 0xff}, 20)) return false;              // 3fff::/20
  return true;
}

bool is_fake_proxy_address(const IpAddress& address) {
  return !address.v6 && in_v4(v4_at(address.bytes, 0), {v4(198, 18, 0, 0), 15});
}

bool is_loopback_address(const IpAddress& address) {
  if (!address.v6) return address.bytes[0] == 127;
  if (const auto carried = carried_v4(address.bytes); carried && has_prefix(address.bytes, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96)) {
    return (*carried >> 24) == 127;
  }
  IpAddress one;
  one.v6 = true;
  one.bytes[15] = 1;
  return address == one;
}

}  // namespace quorvel::backend::net
