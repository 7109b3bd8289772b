// The fixed rules of local-network access: paths, adapters, peers, Host, code, cookie, ports.
#include "backend/lan/rules.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

namespace quorvel::backend::lan {
namespace {

// Builds an adapter entry from dotted text, keeping both the text and its parsed bits; the parse
// results are dereferenced directly, so every address and netmask passed here must be valid IPv4.
platform::AdapterAddress adapter(std::string name, std::string address, std::string netmask, bool up = true) {
  platform::AdapterAddress a;
  a.adapter = std::move(name);
  a.address = address;
  a.address_bits = *parse_ipv4(address);
  a.netmask_bits = *parse_ipv4(netmask);
  a.up = up;
  return a;
}

// All 256 byte values are cut into chunks of kCodeLength and turned into codes. Each chunk must
// give a code of exactly that length. Counting the characters then shows 32 distinct ones, each
// reached 8 times, since 256 / 32 = 8.
TEST(LanRules, CodeUsesTheAlphabetEvenly) {
  // Every byte value maps into the alphabet, and each character is reached by 8 byte values.
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  std::map<char, int> counts;
  for (size_t i = 0; i < all.size(); i += kCodeLength) {
    const std::string code = code_from_bytes(all.substr(i, kCodeLength));
    ASSERT_EQ(code.size(), kCodeLength);
    for (char c : code) ++counts[c];
  }
  EXPECT_EQ(counts.size(), 32u);
  for (const auto& [c, n] : counts) {
    EXPECT_NE(kCodeAlphabet.find(c), std::string_view::npos) << c;
    EXPECT_EQ(n, 8) << c;
  }
  for (char c : std::string("IO01")) EXPECT_EQ(kCodeAlphabet.find(c), std::string_view::npos);
}

TEST(LanRules, TokenIsUrlSafeBase64WithoutPadding) {
  // 32 bytes are 256 bits, which is 42 full six-bit groups plus 4 bits, so 43 characters with no
  // padding. Each all-ones group is 63, which is '_'. The last group is 1111 followed by 00, which
  // is 60, or '8'.
  const std::string token = token_from_bytes(std::string(32, '\xff'));
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(token, std::string(42, '_') + "8");
  // The bits of fb ff split as 111110, 111111 and 1111+00. These are 62, 63 and 60, which encode
  // to '-', '_' and '8' in the URL-safe alphabet.
  EXPECT_EQ(token_from_bytes("\xfb\xff"), "-_8");
  EXPECT_EQ(token_from_bytes("Man"), "TWFu");
}

// Both ends are trimmed of ASCII and Unicode spaces (ideographic, no-break, em space, tab). Only
// ASCII letters are uppercased, inner spaces stay, and input made only of spaces gives an empty
// code.
TEST(LanRules, CodeNormalisation) {
  const struct {
    std::string typed, normal;
  } cases[] = {
      {"  abcd2345  ", "ABCD2345"},
      {"\u3000abCD2345\u00a0\t", "ABCD2345"},
      {"\u2003ab cd\u3000", "AB CD"},
      {"ａbc", "ａBC"},  // full-width letters are not folded
      {"\u3000\u00a0", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_code(c.typed), c.normal) << c.typed;
}

// The cookie name must match exactly, and the last non-empty value wins. Everything after the
// first '=' is the value, and spaces around a pair are trimmed.
TEST(LanRules, SessionCookie) {
  const struct {
    std::string header;
    std::optional<std::string> token;
  } cases[] = {
      {"quorvel_lan=abc", "abc"},
      {"a=1; quorvel_lan=abc; b=2", "abc"},
      {"quorvel_lan=first;quorvel_lan=second", "second"},
      {"quorvel_lan=first; quorvel_lan=", "first"},
      {"quorvel_lan=a=b", "a=b"},
      {"xquorvel_lan=abc; quorvel_lanx=def", std::nullopt},
      {"", std::nullopt},
      {"  quorvel_lan=spaced  ", "spaced"},
  };
  for (const auto& c : cases) EXPECT_EQ(session_token(c.header), c.token) << c.header;
  // A Max-Age of 2592000 seconds is 30 days of 86400 seconds each.
  EXPECT_EQ(cookie_header("T"), "quorvel_lan=T; Path=/; HttpOnly; SameSite=Strict; Max-Age=2592000");
}

// Physical Ethernet and Wi-Fi names in several languages are shareable. Loopback, container,
// virtual, tunnel, VPN, bridge and Bluetooth adapters are not, and neither are near misses such as
// "eth", "eth0p" or "en0".
TEST(LanRules, AdapterFilter) {
  for (const char* name : {"eth0", "eth12", "enp3s0", "eno1", "wlp2s0", "wlan0", "Wi-Fi", "WLAN 2", "Ethernet 3",
                           "以太网", "无线网络连接", "Local Area Connection", "本地连接"}) {
    EXPECT_TRUE(shareable_interface(name)) << name;
  }
  for (const char* name : {"lo", "docker0", "veth1a2b", "tun0", "tap0", "wg0", "vEthernet (WSL)", "VMware Network Adapter",
                           "VirtualBox Host-Only", "Tailscale", "ZeroTier One", "本地连接* 2", "Bluetooth Network",
                           "蓝牙网络连接", "Wi-Fi Direct Virtual Adapter", "eth0p", "en", "en0", "br-1234", "virbr0",
                           "Meta Ethernet", "OpenVPN Wintun", "eth"}) {
    EXPECT_FALSE(shareable_interface(name)) << name;
  }
}

TEST(LanRules, AddressesAreFilteredAndOrdered) {
  const std::vector<platform::AdapterAddress> adapters = {
      adapter("eth8", "198.51.100.1", "255.255.255.0"),
      adapter("lo", "127.0.0.1", "255.0.0.0"),
      adapter("eth9", "192.168.78.1", "255.255.255.0"),
      adapter("docker0", "172.17.0.1", "255.255.0.0"),
      adapter("wlp2s0", "10.0.0.7", "255.0.0.0"),
      adapter("eth1", "169.254.3.4", "255.255.0.0"),
      adapter("eth2", "192.168.1.20", "255.255.255.0"),
      adapter("eth3", "192.168.5.5", "255.255.255.0", false),
      adapter("eth4", "172.20.0.2", "255.255.0.0"),
  };
  // This is the expected result. lo and docker0 are dropped by name, eth1 because its address is
  // link-local, and eth3 because it is down. Addresses in 192.168 come first, in address order,
  // then 10, then 172.16/12, then the rest.
  const std::vector<LanAddress> expected = {
      {"eth2", "192.168.1.20"}, {"eth9", "192.168.78.1"}, {"wlp2s0", "10.0.0.7"},
      {"eth4", "172.20.0.2"},   {"eth8", "198.51.100.1"},
  };
  EXPECT_EQ(shareable_addresses(adapters), expected);
}

TEST(LanRules, PeersOfTheLocalNetworkOnly) {
  const std::vector<platform::AdapterAddress> adapters = {
      adapter("eth8", "198.51.100.1", "255.255.255.0"),
      adapter("docker0", "203.0.113.1", "255.255.255.0"),
      adapter("eth7", "100.64.0.1", "255.255.255.0", false),
  };
  for (const char* peer : {"127.0.0.1", "127.9.9.9", "10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.77.9",
                           "169.254.1.1", "198.51.100.77"}) {
    EXPECT_TRUE(peer_is_local(peer, adapters)) << peer;
  }
  for (const char* peer : {"203.0.113.7", "172.32.0.1", "8.8.8.8", "100.64.0.9", "192.169.0.1", "", "::1",
                           "192.168.1", "192.168.1.300", "1.2.3.4.5"}) {
    EXPECT_FALSE(peer_is_local(peer, adapters)) << peer;
  }
}

// The Host must name this machine's address or its name, in any case, optionally with ".local",
// and always with the exact listening port. A loopback address, another port or a missing port is
// refused.
TEST(LanRules, HostMustNameThisMachine) {
  const struct {
    std::string host;
    bool allowed;
  } cases[] = {
      {"192.168.77.1:8796", true}, {"studio:8796", true},       {"STUDIO.local:8796", true},
      {"192.168.77.1:8797", false}, {"192.168.77.1", false},    {"evil.example:8796", false},
      {"127.0.0.1:8796", false},   {"studio.lan:8796", false},  {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(lan_host_allowed(c.host, "192.168.77.1", "studio", 8796), c.allowed) << c.host;
  // An empty machine name must not let a Host made only of ":port" through.
  EXPECT_FALSE(lan_host_allowed(":8796", "192.168.77.1", "", 8796));
}

// Devices on the network open the start page too: every sample image it ships must be one
// they may fetch.
TEST(LanRules, StartPageSamplesAreStatic) {
  // The samples are read from the source tree, so the test depends on QUORVEL_SOURCE_DIR.
  const std::filesystem::path folder = std::filesystem::path(QUORVEL_SOURCE_DIR) / "web/home/demo-assets";
  int images = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() != ".webp") continue;
    ++images;
    EXPECT_TRUE(is_lan_static("/demo-assets/" + entry.path().filename().string())) << entry.path();
  }
  // The count is pinned, so adding or removing a sample image means changing this number.
  EXPECT_EQ(images, 25);
}

TEST(LanRules, StaticPathsDevicesMayFetch) {
  // Root names with allowed extensions pass, and so do the sounds and demo-assets folders with
  // their own extensions. Hidden or underscore names, other folders, traversal, uppercase,
  // trailing slashes, double slashes and queries are refused.
  for (const char* path : {"/", "/index.html", "/app.js", "/style.css", "/brand-icon.png", "/a_b-c.1.woff2",
                           "/version.json", "/sounds/done.wav", "/demo-assets/cat.webp", "/icons.svg"}) {
    EXPECT_TRUE(is_lan_static(path)) << path;
  }
  for (const char* path : {"/server.py", "/.hidden.js", "/_x.js", "/settings.json", "/sounds/a.js", "/dir/app.js",
                           "/sounds/../x.wav", "/APP.JS", "/index.html/", "/demo-assets/", "//app.js", "/app.js?x",
                           "/workflows/a.json", "/version.json.bak"}) {
    EXPECT_FALSE(is_lan_static(path)) << path;
  }
  // Edge cases that still pass: dots inside a name, a repeated extension, and mixed separators
  // inside a sample name.
  for (const char* path : {"/a..html", "/a.html.html", "/x.woff", "/demo-assets/a.b-c_d.svg", "/sounds/9.ogg"}) {
    EXPECT_TRUE(is_lan_static(path)) << path;
  }
  for (const char* path : {"/.html", "/html", "/a.HTML", "/x.woff3", "/sounds/.wav", "/sounds/", "/demo-assets/a.ico",
                           "/a b.js", "/a+b.js", "/é.js", ""}) {
    EXPECT_FALSE(is_lan_static(path)) << path;
  }
  // A name of a megabyte is one pass, accepted or refused as a short one.
  const std::string long_name(1 << 20, 'a');
  EXPECT_TRUE(is_lan_static("/" + long_name + ".html"));
  EXPECT_TRUE(is_lan_static("/sounds/" + long_name + ".wav"));
  EXPECT_FALSE(is_lan_static("/" + long_name + ".py"));
  EXPECT_FALSE(is_lan_static("/" + long_name + "/.html"));
  EXPECT_FALSE(is_lan_static("/demo-assets/" + long_name + ".js"));
  EXPECT_TRUE(is_lan_denied("/api/history/trash/empty"));
  EXPECT_FALSE(is_lan_denied("/api/history"));
  // Putting the list into a set catches duplicates, because a repeated entry would make the set
  // smaller than 29.
  EXPECT_EQ(std::set<std::string_view>(kLanDenied.begin(), kLanDenied.end()).size(), 29u);
}

TEST(LanRules, FirewallPortList) {
  // Port lists are comma-separated single ports and ranges, and spaces around them are allowed.
  // Entries that are not numbers never cover a port.
  EXPECT_TRUE(port_list_covers("8000-8800,9000", 8796));
  EXPECT_TRUE(port_list_covers("8000-8800,9000", 9000));
  EXPECT_FALSE(port_list_covers("8000-8800,9000", 8801));
  EXPECT_TRUE(port_list_covers(" 80 , 8796 ", 8796));
  EXPECT_FALSE(port_list_covers("x-y,abc,", 8796));
  // A rule is pipe-separated fields. It allows a port only when Action=Allow and LPort covers it,
  // and field order does not matter.
  const std::string rule = "v2.30|Action=Allow|Active=TRUE|Dir=In|Protocol=6|LPort=8000-8800,9000|Name=Quorvel LAN Access|";
  EXPECT_TRUE(firewall_rule_allows(rule, 8796));
  EXPECT_FALSE(firewall_rule_allows(rule, 8900));
  std::string blocked = rule;
  blocked.replace(blocked.find("Action=Allow"), 12, "Action=Block");
  EXPECT_FALSE(firewall_rule_allows(blocked, 8796));
  EXPECT_TRUE(firewall_rule_allows("Name=Quorvel LAN Access|Action=Allow|Active=TRUE|Dir=In|Protocol=6|LPort=8796", 8796));
  // A port inside 8796-8805 gives that whole span, while a port outside it gives only itself.
  EXPECT_EQ(firewall_port_text(8800), "8796-8805");
  EXPECT_EQ(firewall_port_text(18796), "18796");
}

}  // namespace
}  // namespace quorvel::backend::lan
