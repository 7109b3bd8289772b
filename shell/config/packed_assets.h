// The shell's own pages as packed into the program at build time (brotli, one blob)
// and the provider that serves them: only the requested entry is decompressed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/config/context.h"

namespace quorvel::shell::config {

// One packed file: its key ("/launcher.html" served, "inject:page_api.js" injected),
// where its compressed bytes lie in the blob, its size unpacked, and for injected
// scripts the content-security digest ("'sha256-…'").
struct PackedAsset {
  std::string_view key;
  std::size_t offset;
  std::size_t size;
  std::size_t raw_size;
  std::string_view digest;
};

// The generated table and blob.
std::span<const PackedAsset> packed_assets();
std::span<const std::uint8_t> packed_asset_blob();

// Unpacks brotli bytes that must come to exactly `raw_size` bytes; nothing when they do not.
std::optional<std::string> brotli_unpack(std::span<const std::uint8_t> packed, std::size_t raw_size);

// Serves the packed pages: keys with a leading slash only.
class PackagedAssets final : public AssetProvider {
 public:
  std::optional<std::string> get(std::string_view key) const override;
};

// A script the window layer injects ("page_api.js", "drag_region.js", "main_window.js"); empty when absent.
std::string injected_script(std::string_view name);
// The content-security digests of every injected script.
std::vector<std::string> injected_script_digests();
// The product icon (PNG bytes).
std::optional<std::vector<std::uint8_t>> product_icon_png();

}  // namespace quorvel::shell::config
