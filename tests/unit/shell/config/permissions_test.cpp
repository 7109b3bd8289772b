#include "shell/config/permissions.h"

#include <gtest/gtest.h>

#include "shell/config/context.h"

namespace quorvel::shell::config {
namespace {

TEST(Permissions, ResolvedEntriesPerCommand) {
  const PermissionAuthority authority(product_capabilities());
  EXPECT_EQ(authority.entries("app_apply_update").size(), 3u) << "local, and the two remote patterns";
  EXPECT_EQ(authority.entries("launcher_start").size(), 1u);
  EXPECT_TRUE(authority.entries("no_such_command").empty());
  for (std::string_view command : kOwnCommands) EXPECT_FALSE(authority.entries(command).empty()) << command;
}

TEST(Permissions, CallTable) {
  const PermissionAuthority authority(product_capabilities());
  const PageOrigin launcher{true, "quorvel://localhost/launcher.html"};
  const PageOrigin splash{true, "quorvel://localhost/splash.html?version=1.1.0"};
  const PageOrigin backend{false, "http://127.0.0.1:8795/"};
  struct Case {
    const char* command;
    const char* window;
    PageOrigin page;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"launcher_start", "main", launcher, true},
      {"launcher_start", "main", backend, false},
      {"launcher_start", "main", {true, "quorvel://other/launcher.html"}, false},
      {"settings_choose_folder", "splash", splash, true},
      {"settings_choose_folder", "main", backend, true},
      {"app_apply_update", "main", backend, true},
      {"desktop_clipboard_paste", "main", backend, true},
      {"desktop_clipboard_paste", "splash", backend, false},
      {"desktop_clipboard_paste", "main", {false, "http://localhost:8795/"}, false},
      {"desktop_exit_opened", "main", {false, "http://127.0.0.1:1234/other?x=1"}, true},
      {"desktop_exit_opened", "main", {false, "http://127.0.0.1"}, true},
      {"desktop_exit_opened", "splash", backend, false},
      {"desktop_exit_opened", "other", launcher, false},
      {"desktop_exit_opened", "main", {false, "http://localhost:8795/"}, false},
      {"desktop_exit_opened", "main", {false, "https://127.0.0.1:8795/"}, false},
      {"desktop_exit_opened", "main", {false, "http://127.0.0.1.evil.example:8795/"}, false},
      {"desktop_exit_opened", "main", {false, "http://127.0.0.1:8795@evil.example/"}, false},
      {"desktop_exit_opened", "main", {false, "http://user@127.0.0.1:8795/"}, false},
      {"desktop_exit_opened", "main", {false, "http://127.0.0.1:87a/"}, false},
      {"desktop_exit_opened", "main", {false, "quorvel://localhost/launcher.html"}, false},
      {"dialog:default", "main", launcher, true},
      {"dialog:default", "main", backend, false},
      {"opener:default", "main", backend, false},
      {"core:default", "main", backend, true},
      {"no_such_command", "main", launcher, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(authority.allowed(c.command, c.window, c.page), c.allowed) << c.command << " " << c.window << " " << c.page.url;
  }
}

TEST(Permissions, ManifestIdsAndOpenerScope) {
  EXPECT_EQ(app_permission_id("settings_open_external_url", true), "allow-settings-open-external-url");
  EXPECT_EQ(app_permission_id("settings_open_external_url", false), "deny-settings-open-external-url");
  for (const char* ok : {"mailto:a@b.c", "tel:123", "http://x.example/", "https://x.example/a"})
    EXPECT_TRUE(opener_scope_allows(ok)) << ok;
  for (const char* no : {"file:///etc/passwd", "ftp://x/", "javascript:alert(1)", ""}) EXPECT_FALSE(opener_scope_allows(no)) << no;
}

}  // namespace
}  // namespace quorvel::shell::config
