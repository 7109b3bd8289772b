// Which window, at which page origin, may call which shell command: the own
// commands' permission manifest and the two capabilities, as data, resolved into
// one list per command and consulted before any page call reaches the dispatcher.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::shell::config {

// The shell's own page-callable commands.
inline constexpr std::string_view kOwnCommands[] = {
    "app_apply_update",         "desktop_clipboard_paste", "desktop_exit_choice",       "desktop_exit_opened",
    "launcher_boot_stage",      "launcher_choose",           "launcher_config",
    "launcher_driver",          "launcher_hardware",         "launcher_logs",
    "launcher_prepare",         "launcher_resolve_conflict", "launcher_start",
    "settings_allow_lan_firewall", "settings_choose_folder", "settings_open_external_url",
    "settings_open_models_folder",
};

// The manifest "__app-acl__": an allow and a deny permission per own command
// ("allow-settings-open-external-url").
std::string app_permission_id(std::string_view command, bool allow);

// One grant set: the windows and page origins it covers and the permissions it grants
// (own-command permission ids or the window shell's stock sets such as "dialog:default").
struct Capability {
  std::string_view id;
  std::vector<std::string_view> windows;
  bool local = false;                            // packaged pages
  std::vector<std::string_view> remote_urls;     // URL patterns of remote pages
  std::vector<std::string> permissions;
};

// The two capabilities of the product.
std::vector<Capability> product_capabilities();

// The opener's URL scope of packaged pages.
inline constexpr std::string_view kOpenerScope[] = {"mailto:*", "tel:*", "http://*", "https://*"};
bool opener_scope_allows(std::string_view url);

// Where a call comes from: a packaged page (served on the packaged scheme) or a remote page.
struct PageOrigin {
  bool packaged = false;
  std::string url;
};

// One resolved grant of a permission.
struct PermissionEntry {
  bool local = false;
  std::string url_pattern;            // remote entries only
  std::vector<std::string> windows;   // window-label patterns
};

// Answers whether a window and page may use a permission; deny by default.
class PermissionAuthority {
 public:
  explicit PermissionAuthority(std::span<const Capability> capabilities);

  // `key` is an own command name ("launcher_start") or a stock permission ("dialog:default").
  bool allowed(std::string_view key, std::string_view window, const PageOrigin& page) const;
  const std::vector<PermissionEntry>& entries(std::string_view key) const;

 private:
  std::map<std::string, std::vector<PermissionEntry>, std::less<>> table_;
};

// Matches a page URL against a remote pattern such as "http://127.0.0.1:*/*".
// The URL is split first: user information never matches, the host is compared whole.
bool url_matches_pattern(std::string_view url, std::string_view pattern);

}  // namespace quorvel::shell::config
