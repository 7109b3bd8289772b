// The shell's generated context: product configuration, package information,
// packaged pages and the permission authority, built once at start and read-only after.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/config/permissions.h"
#include "shell/config/product.h"
#include "shell/result.h"

namespace quorvel::shell::config {

// The packaged pages (launcher, splash, their scripts and images), served from memory.
class AssetProvider {
 public:
  virtual ~AssetProvider() = default;
  // The decompressed bytes of the asset at `key` ("/launcher.html"), or nothing.
  virtual std::optional<std::string> get(std::string_view key) const = 0;
};

// The package as the window shell reports it.
struct PackageInfo {
  std::string_view name;
  std::string_view version;
  std::string_view description;
};

struct ShellContext {
  ProductConfig product;
  PackageInfo package;
  std::optional<std::vector<std::uint8_t>> default_icon;  // none: windows keep the toolkit's icon
  std::shared_ptr<const AssetProvider> assets;
  std::shared_ptr<const PermissionAuthority> permissions;
};

// Builds the context: configuration, icon, the packed shell pages, the permission tables.
ShellContext build_shell_context();

// Builds the context on a thread with an 8 MiB stack and waits for it; fails with the
// text "unable to create thread with 8MiB stack" when that thread cannot be made.
Result<ShellContext> build_shell_context_on_large_stack();

}  // namespace quorvel::shell::config
