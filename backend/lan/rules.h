// The fixed rules of local-network access, as pure functions: which paths a device may use,
// which adapters and peers count as the local network, the Host rule, the access code's
// form, the session cookie and the firewall rule's port list.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net.h"

namespace quorvel::backend::lan {

inline constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr std::size_t kCodeLength = 8;
inline constexpr std::size_t kMinStoredCode = 6;  // a shorter stored code counts as none
inline constexpr std::size_t kTokenBytes = 32;
inline constexpr std::size_t kMaxTokenLength = 200;
inline constexpr long long kSessionSeconds = 30LL * 86'400;
inline constexpr std::size_t kMaxSessions = 50;
inline constexpr int kDefaultPort = 8796;
inline constexpr std::string_view kCookieName = "quorvel_lan";

// The API paths a device may call with GET only.
inline constexpr std::array<std::string_view, 29> kLanDenied = {
    "/api/settings",
    "/api/comfy-control",
    "/api/comfy-free-memory",
    "/api/choose-folder",
    "/api/browse-folders",
    "/api/comfy-installation",
    "/api/open-settings-folder",
    "/api/download-settings",
    "/api/save-download",
    "/api/model-aliases",
    "/api/model-downloads",
    "/api/update/check",
    "/api/update/install",
    "/api/update/cancel",
    "/api/comfy-update/check",
    "/api/comfy-update/apply",
    "/api/comfy-update/reset",
    "/api/runtime-components/sync",
    "/api/runtime-components/reset",
    "/api/lan-access",
    "/api/prompt-settings",
    "/api/prompt-agents",
    "/api/prompt-test",
    "/api/prompt-models",
    "/api/diagnostic-bundle",
    "/api/history/trash/empty",
    "/api/cache/clean",
    "/api/assets/clean",
    "/api/uploads/clean",
};

bool is_lan_denied(std::string_view path);

// The static paths a device may fetch (the whole decoded path must match).
bool is_lan_static(std::string_view path);

// Whether an adapter's name passes the filter: no virtual, tunnel or VPN adapter, and only
// Wi-Fi or Ethernet names.
bool shareable_interface(std::string_view name);

struct LanAddress {
  std::string interface;
  std::string address;
  bool operator==(const LanAddress&) const = default;
};

// The addresses other devices can use: up (when known) and shareable adapters, without
// 127.* and 169.254.*; 192.168.* first, then 10.*, then the rest, each group by text.
std::vector<LanAddress> shareable_addresses(const std::vector<platform::AdapterAddress>& adapters);

// A dotted IPv4 text as bits (host order), or nothing.
std::optional<std::uint32_t> parse_ipv4(std::string_view text);

// Whether a peer may reach the second listener: loopback, the private ranges, link-local, or
// inside the subnet of an up, shareable adapter.
bool peer_is_local(std::string_view peer, const std::vector<platform::AdapterAddress>& adapters);
// Loopback, 10/8, 172.16/12, 192.168/16 or 169.254/16: local without asking the adapters.
bool in_private_range(std::uint32_t address);

// The Host rule against DNS rebinding: the accepted connection's local address, or the host
// name (also with ".local"), each with the listener's port; letter case ignored.
bool lan_host_allowed(std::string_view host, std::string_view local_address, std::string_view host_name, int port);

// The code as typed, normalised: Unicode white space trimmed, ASCII upper-cased.
std::string normalize_code(std::string_view typed);
// A new access code from `random` bytes (one per character; at least kCodeLength of them).
std::string code_from_bytes(std::string_view random);
// 32 random bytes as URL-safe base64 without padding (43 characters).
std::string token_from_bytes(std::string_view random);

// The session token of a Cookie header: the last non-empty `quorvel_lan` value, or nothing.
std::optional<std::string> session_token(std::string_view cookie_header);
// The Set-Cookie value sent at login.
std::string cookie_header(std::string_view token);

// Whether a firewall rule's "LPort" list ("8000-8800,9000") covers the port.
bool port_list_covers(std::string_view list, int port);
// Whether one rule text of the firewall policy allows inbound TCP to the port under our name.
bool firewall_rule_allows(std::string_view rule, int port);
// The port text of the rule we add: the whole 8796-8805 range, or the port alone.
std::string firewall_port_text(int port);

}  // namespace quorvel::backend::lan
