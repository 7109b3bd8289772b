// Which network addresses a pasted web image may be fetched from: only global ones. IPv6
// forms that carry an IPv4 address (mapped, NAT64, 6to4) are judged by that IPv4 address.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;

namespace quorvel::backend::net {

// One IPv4 or IPv6 address (IPv4 in the first four bytes).
struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};

  bool operator==(const IpAddress&) const = default;
};

// The address written as an IP literal ("93.184.216.34", "2001:db8::1"; IPv6 may be
// bracketed), else nothing.
std::optional<IpAddress> parse_ip(std::string_view text);

// The plain text form ("1.2.3.4", "2001:db8::1").
std::string ip_text(const IpAddress& address);

// The address of a socket address (AF_INET or AF_INET6), else nothing.
std::optional<IpAddress> ip_of(const sockaddr* address);

// True for addresses reachable on the public internet: not loopback, private, link-local,
// shared (CGNAT), documentation, benchmarking, multicast, reserved or unspecified, in either
// family.
bool is_global_address(const IpAddress& address);

// True for an IPv4 address in 198.18.0.0/15, which local proxy tools hand out as fake
// answers in their TUN mode.
bool is_fake_proxy_address(const IpAddress& address);

// True for 127.0.0.0/8 and ::1 (and IPv4-mapped loopback).
bool is_loopback_address(const IpAddress& address);

}  // namespace quorvel::backend::net
