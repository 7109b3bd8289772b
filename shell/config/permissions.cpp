/*
 * Resolves the product's two capabilities into a table keyed by command name or stock permission,
 * and answers page calls from it. A grant applies when the page's origin fits: the packaged origin
 * for local grants, or a URL pattern for remote ones. The window label must also match one of the
 * grant's patterns. URL patterns are split into parts and each part is glob-matched on its own.
 */
#include "shell/config/permissions.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "common/file_text.h"
#include "shell/config/product.h"

namespace quorvel::shell::config {

namespace {

// The commands that the backend's page in the main window may call.
constexpr std::string_view kRemoteCommands[] = {
    "app_apply_update",           "desktop_clipboard_paste", "desktop_exit_choice",    "desktop_exit_opened",
    "settings_allow_lan_firewall", "settings_choose_folder",   "settings_open_external_url", "settings_open_models_folder",
};

// '*' matches any run of characters, everything else itself.
bool glob(std::string_view pattern, std::string_view text) {
  // Backtracking match: star keeps the last '*' and mark keeps where its run began; on a mismatch
  // the star takes one more character. For "a*c" against "abbc" it takes "b", then "bb", and then
  // 'c' matches.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

struct UrlParts {
  std::string scheme;
  bool userinfo = false;
  std::string host;
  std::string port;
  std::string rest;  // path, query and fragment
};

std::optional<UrlParts> split_url(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  UrlParts parts;
  parts.scheme = lower_ascii(url.substr(0, sep));
  std::string_view after = url.substr(sep + 3);
  const auto end = after.find_first_of("/?#");
  std::string_view authority = after.substr(0, end);
  parts.rest = end == std::string_view::npos ? "" : std::string(after.substr(end));
  // Any '@' in the authority marks user information, which url_matches_pattern rejects on either
  // side.
  if (authority.find('@') != std::string_view::npos) parts.userinfo = true;
  std::string_view host = authority;
  // A bracketed host keeps its brackets, and anything after ']' must be a ':' port, otherwise the
  // URL is rejected.
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view tail = authority.substr(close + 1);
    if (!tail.empty()) {
      if (tail.front() != ':') return std::nullopt;
      parts.port = std::string(tail.substr(1));
    }
  } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    parts.port = std::string(authority.substr(colon + 1));
  }
  parts.host = lower_ascii(host);
  if (parts.rest.empty()) parts.rest.push_back('/');
  return parts;
}

}  // namespace

std::string app_permission_id(std::string_view command, bool allow) {
  std::string id = allow ? "allow-" : "deny-";
  // Underscores become hyphens: "settings_open_external_url" gives
  // "allow-settings-open-external-url".
  for (char c : command) id += c == '_' ? '-' : c;
  return id;
}

std::vector<Capability> product_capabilities() {
  Capability local{.id = "quorvel-local-pages", .windows = {"main", "splash"}, .local = true, .remote_urls = {},
                   .permissions = {}};
  for (std::string_view command : kOwnCommands) local.permissions.push_back(app_permission_id(command, true));
  for (const char* stock : {"core:default", "core:window:allow-start-dragging", "dialog:default", "opener:default"})
    local.permissions.emplace_back(stock);

  // Remote grants cover only the main window and loopback pages on any port, and only the commands
  // of kRemoteCommands plus core:default.
  Capability remote{.id = "quorvel-backend-page", .windows = {"main"}, .local = false,
                    .remote_urls = {"http://127.0.0.1:*/*", "http://127.0.0.1:*"}, .permissions = {"core:default"}};
  for (std::string_view command : kRemoteCommands) remote.permissions.push_back(app_permission_id(command, true));
  return {local, remote};
}

bool opener_scope_allows(std::string_view url) {
  return std::any_of(std::begin(kOpenerScope), std::end(kOpenerScope),
                     [&](std::string_view pattern) { return glob(pattern, url); });
}

bool url_matches_pattern(std::string_view url, std::string_view pattern) {
  const auto u = split_url(url);
  const auto p = split_url(pattern);
  if (!u || !p || u->userinfo || p->userinfo) return false;
  // A port that is not all digits fails the match; an empty port passes, and the pattern "*"
  // accepts it.
  if (!std::all_of(u->port.begin(), u->port.end(), [](unsigned char c) { return std::isdigit(c); })) return false;
  return u->scheme == p->scheme && glob(p->host, u->host) && glob(p->port, u->port) && glob(p->rest, u->rest);
}

PermissionAuthority::PermissionAuthority(std::span<const Capability> capabilities) {
  for (const Capability& cap : capabilities) {
    const std::vector<std::string> windows(cap.windows.begin(), cap.windows.end());
    for (const std::string& permission : cap.permissions) {
      std::string key = permission;
      // Own-command allow ids are keyed by the command name, so "allow-launcher-start" is looked
      // up as "launcher_start"; stock permissions keep their id as the key.
      for (std::string_view command : kOwnCommands) {
        if (app_permission_id(command, true) == permission) key = std::string(command);
      }
      // Deny permissions of the manifest are never granted as allows.
      if (permission.starts_with("deny-")) continue;
      auto& list = table_[key];
      // A capability adds one local entry if it covers packaged pages, and one remote entry per
      // URL pattern, each carrying its window list.
      if (cap.local) list.push_back({true, {}, windows});
      for (std::string_view url : cap.remote_urls) list.push_back({false, std::string(url), windows});
    }
  }
}

const std::vector<PermissionEntry>& PermissionAuthority::entries(std::string_view key) const {
  static const std::vector<PermissionEntry> kNone;
  const auto it = table_.find(key);
  return it == table_.end() ? kNone : it->second;
}

bool PermissionAuthority::allowed(std::string_view key, std::string_view window, const PageOrigin& page) const {
  for (const PermissionEntry& entry : entries(key)) {
    // A packaged page counts only on the packaged origin, whatever the backend reports.
    const bool packaged = page.packaged && is_packaged_page_url(page.url);
    const bool context = entry.local ? packaged : (!page.packaged && url_matches_pattern(page.url, entry.url_pattern));
    if (!context) continue;
    if (std::any_of(entry.windows.begin(), entry.windows.end(), [&](const std::string& w) { return glob(w, window); }))
      return true;
  }
  return false;
}

}  // namespace quorvel::shell::config
