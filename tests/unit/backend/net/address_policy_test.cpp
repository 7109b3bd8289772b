// Which addresses count as global, in both families and through IPv4-carrying IPv6 forms.
#include "backend/net/address_policy.h"

#include <gtest/gtest.h>

namespace quorvel::backend::net {
namespace {

TEST(AddressPolicy, OnlyGlobalAddressesPass) {
  const struct {
    const char* text;
    bool global;
  } cases[] = {
      {"8.8.8.8", true},          {"93.184.216.34", true},        {"0.0.0.0", false},
      {"10.1.2.3", false},        {"100.64.0.1", false},          {"100.127.255.255", false},
      {"127.0.0.1", false},       {"169.254.169.254", false},     {"172.16.0.1", false},
      {"172.31.255.255", false},  {"172.32.0.1", true},           {"192.0.0.8", false},
      {"192.0.2.1", false},       {"192.168.1.10", false},        {"198.18.0.1", false},
      {"198.51.100.7", false},    {"203.0.113.9", false},         {"224.0.0.1", false},
      {"240.0.0.1", false},       {"255.255.255.255", false},     {"2606:4700::1111", true},
      {"::", false},              {"::1", false},                 {"fe80::1", false},
      {"fc00::1", false},         {"fd12:3456::1", false},        {"ff02::1", false},
      {"2001:db8::1", false},     {"2001::1", false},             {"3fff::1", false},
      {"::127.0.0.1", false},     {"::ffff:192.168.1.10", false}, {"::ffff:8.8.8.8", true},
      {"64:ff9b::10.0.0.1", false}, {"64:ff9b::8.8.8.8", true},   {"64:ff9b:1::8.8.8.8", false},
      {"2002:c0a8:010a::1", false}, {"2002:0808:0808::1", true},  {"[2606:4700::1111]", true},
  };
  for (const auto& c : cases) {
    const auto address = parse_ip(c.text);
    ASSERT_TRUE(address) << c.text;
    EXPECT_EQ(is_global_address(*address), c.global) << c.text;
  }
  EXPECT_FALSE(parse_ip("example.com"));
  EXPECT_FALSE(parse_ip("1.2.3"));
  EXPECT_EQ(ip_text(*parse_ip("[::ffff:1.2.3.4]")), "::ffff:1.2.3.4");
}

TEST(AddressPolicy, FakeAndLoopbackAddresses) {
  EXPECT_TRUE(is_fake_proxy_address(*parse_ip("198.18.0.1")));
  EXPECT_TRUE(is_fake_proxy_address(*parse_ip("198.19.255.255")));
  EXPECT_FALSE(is_fake_proxy_address(*parse_ip("198.20.0.0")));
  EXPECT_FALSE(is_fake_proxy_address(*parse_ip("::ffff:198.18.0.1")));
  EXPECT_TRUE(is_loopback_address(*parse_ip("127.0.0.2")));
  EXPECT_TRUE(is_loopback_address(*parse_ip("::1")));
  EXPECT_TRUE(is_loopback_address(*parse_ip("::ffff:127.0.0.1")));
  EXPECT_FALSE(is_loopback_address(*parse_ip("10.0.0.1")));
}

}  // namespace
}  // namespace quorvel::backend::net
