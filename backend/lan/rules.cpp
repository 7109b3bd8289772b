#include "backend/lan/rules.h"

#include <algorithm>
#include <initializer_list>

#include "common/file_text.h"
#include "common/text.h"

namespace quorvel::backend::lan {
namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool all_word_chars(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || static_cast<unsigned char>(c) >= 0x80;
  });
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool ascii_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool served_name_char(char c) { return ascii_alnum(c) || c == '.' || c == '_' || c == '-'; }

// A file name a device may fetch: a letter or digit, then letters, digits, ".", "_" or "-", ending
// in "." and one of `extensions`. One pass over the name, however long.
bool served_name(std::string_view name, std::initializer_list<std::string_view> extensions) {
  if (name.empty() || !ascii_alnum(name.front()) || !std::all_of(name.begin(), name.end(), served_name_char)) return false;
  return std::any_of(extensions.begin(), extensions.end(), [&](std::string_view ext) {
    return name.size() > ext.size() + 1 && name.ends_with(ext) && name[name.size() - ext.size() - 1] == '.';
  });
}

std::optional<int> parse_port_item(std::string_view text) {
  const auto n = parse_digits(trim_ascii(text));
  if (!n || *n > 65535) return std::nullopt;
  return static_cast<int>(*n);
}

}  // namespace

bool is_lan_denied(std::string_view path) {
  return std::find(kLanDenied.begin(), kLanDenied.end(), path) != kLanDenied.end();
}

bool is_lan_static(std::string_view path) {
  if (path == "/" || path == "/version.json") return true;
  if (!path.starts_with('/')) return false;
  const std::string_view rest = path.substr(1);
  if (served_name(rest, {"html", "css", "js", "svg", "png", "jpg", "jpeg", "webp", "ico", "woff", "woff2"})) return true;
  for (const std::string_view folder : {"sounds/", "demo-assets/"}) {
    if (rest.starts_with(folder) &&
        served_name(rest.substr(folder.size()), {"wav", "mp3", "ogg", "png", "jpg", "jpeg", "webp", "svg"})) {
      return true;
    }
  }
  return false;
}

bool shareable_interface(std::string_view name) {
  static constexpr std::string_view kRefused[] = {
      "virtual", "vmware",   "vbox",      "hyper-v",    "hyperv",       "vethernet",   "wsl",
      "bluetooth", "蓝牙",   "loopback",  "tunnel",     "隧道",         "isatap",      "teredo",
      "vpn",     "tap",      "tun",       "tailscale",  "zerotier",     "nord",        "wireguard",
      "wintun",  "hamachi",  "docker",    "npcap",      "pseudo",       "本地连接*",   "mihomo",
      "clash",   "meta",     "radmin",    "openvpn",    "anyconnect",   "forti",       "pulse",
      "miniport", "6to4",    "wi-fi direct", "wifi direct", "hosted network", "sangfor", "easyconnect",
  };
  const std::string lower = lower_ascii(name);
  for (const std::string_view word : kRefused) {
    if (contains(lower, word)) return false;
  }
  for (const std::string_view word : {"wi-fi", "wifi", "wlan", "wlp", "无线", "ethernet", "以太网", "local area connection"}) {
    if (contains(lower, word)) return true;
  }
  const std::string_view n = lower;
  if (n.ends_with("本地连接")) return true;
  if (n.starts_with("eth") && all_digits(n.substr(3))) return true;
  return n.size() >= 3 && n.starts_with("en") && n[2] >= 'a' && n[2] <= 'z' && all_word_chars(n.substr(3));
}

std::vector<LanAddress> shareable_addresses(const std::vector<platform::AdapterAddress>& adapters) {
  std::vector<LanAddress> out;
  for (const auto& a : adapters) {
    if (a.up == false || !shareable_interface(a.adapter)) continue;
    if (a.address.starts_with("127.") || a.address.starts_with("169.254.")) continue;
    out.push_back({a.adapter, a.address});
  }
  const auto group = [](const LanAddress& a) {
    if (a.address.starts_with("192.168.")) return 0;
    if (a.address.starts_with("10.")) return 1;
    return 2;
  };
  std::stable_sort(out.begin(), out.end(), [&](const LanAddress& x, const LanAddress& y) {
    const int gx = group(x), gy = group(y);
    return gx != gy ? gx < gy : x.address < y.address;
  });
  return out;
}

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
  std::uint32_t bits = 0;
  int parts = 0;
  while (parts < 4) {
    const size_t dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    if (part.empty() || part.size() > 3) return std::nullopt;
    const auto n = parse_digits(part);
    if (!n || *n > 255) return std::nullopt;
    bits = (bits << 8) | static_cast<std::uint32_t>(*n);
    ++parts;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  if (parts != 4 || text.find('.') != std::string_view::npos) return std::nullopt;
  return bits;
}

bool in_private_range(std::uint32_t a) {
  const auto in = [a](std::uint32_t net, int prefix) { return (a >> (32 - prefix)) == (net >> (32 - prefix)); };
  return in(0x7F000000, 8) || in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16) || in(0xA9FE0000, 16);
}

bool peer_is_local(std::string_view peer, const std::vector<platform::AdapterAddress>& adapters) {
  const auto address = parse_ipv4(peer);
  if (!address) return false;
  if (in_private_range(*address)) return true;
  return std::any_of(adapters.begin(), adapters.end(), [&](const platform::AdapterAddress& a) {
    return a.up != false && a.netmask_bits != 0 && shareable_interface(a.adapter) &&
           (a.address_bits & a.netmask_bits) == (*address & a.netmask_bits);
  });
}

bool lan_host_allowed(std::string_view host, std::string_view local_address, std::string_view host_name, int port) {
  const std::string value = lower_ascii(trim_ascii(host));
  const std::string suffix = ":" + std::to_string(port);
  if (!local_address.empty() && value == lower_ascii(local_address) + suffix) return true;
  if (host_name.empty()) return false;
  const std::string name = lower_ascii(host_name);
  return value == name + suffix || value == name + ".local" + suffix;
}

std::string normalize_code(std::string_view typed) {
  size_t begin = typed.size(), end = 0;
  for (size_t i = 0; i < typed.size();) {
    const size_t n = utf8_sequence_length(typed, i);
    const auto c = n ? utf8_code_point(typed, i) : std::nullopt;
    if (!c || !is_unicode_space(*c)) {
      begin = std::min(begin, i);
      end = i + (n ? n : 1);
    }
    i += n ? n : 1;
  }
  std::string out = begin < end ? std::string(typed.substr(begin, end - begin)) : std::string();
  for (char& ch : out) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return out;
}

std::string code_from_bytes(std::string_view random) {
  std::string code;
  // 256 is a multiple of 32, so each character is equally likely.
  for (size_t i = 0; i < kCodeLength && i < random.size(); ++i) {
    code += kCodeAlphabet[static_cast<unsigned char>(random[i]) % kCodeAlphabet.size()];
  }
  return code;
}

std::string token_from_bytes(std::string_view random) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const unsigned char c : random) {
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kDigits[(buffer >> bits) & 0x3F];
    }
  }
  if (bits > 0) out += kDigits[(buffer << (6 - bits)) & 0x3F];
  return out;
}

std::optional<std::string> session_token(std::string_view cookie_header) {
  std::optional<std::string> token;
  while (true) {
    const size_t semi = cookie_header.find(';');
    const std::string_view pair = trim_ascii(cookie_header.substr(0, semi));
    const size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == kCookieName && eq + 1 < pair.size()) {
      token = std::string(pair.substr(eq + 1));
    }
    if (semi == std::string_view::npos) break;
    cookie_header.remove_prefix(semi + 1);
  }
  return token;
}

std::string cookie_header(std::string_view token) {
  return std::string(kCookieName) + "=" + std::string(token) +
         "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" + std::to_string(kSessionSeconds);
}

bool port_list_covers(std::string_view list, int port) {
  while (true) {
    const size_t comma = list.find(',');
    const std::string_view item = trim_ascii(list.substr(0, comma));
    const size_t dash = item.find('-');
    if (dash == std::string_view::npos) {
      if (parse_port_item(item) == port) return true;
    } else {
      const auto low = parse_port_item(item.substr(0, dash));
      const auto high = parse_port_item(item.substr(dash + 1));
      if (low && high && *low <= port && port <= *high) return true;
    }
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

bool firewall_rule_allows(std::string_view rule, int port) {
  for (const std::string_view mark : {"Name=Quorvel LAN Access|", "Action=Allow|", "Active=TRUE|", "Dir=In|", "Protocol=6|"}) {
    if (!contains(rule, mark)) return false;
  }
  constexpr std::string_view kField = "|LPort=";
  const size_t at = rule.find(kField);
  if (at == std::string_view::npos) return false;
  const std::string_view rest = rule.substr(at + kField.size());
  return port_list_covers(rest.substr(0, rest.find('|')), port);
}

std::string firewall_port_text(int port) {
  return port >= 8796 && port <= 8805 ? "8796-8805" : std::to_string(port);
}

}  // namespace quorvel::backend::lan
