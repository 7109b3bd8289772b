// The product configuration fixed at build time: names, version, identifier,
// icons and where the shell's packaged pages are served from.
#pragma once

#include <array>
#include <string_view>

#include "common/build_info.h"

namespace quorvel::shell::config {

// Fixed facts about the product that the shell shows or registers.
struct ProductConfig {
  std::string_view product_name;
  std::string_view version;
  std::string_view identifier;       // also the application id registered at start
  std::string_view description;      // the main window's title on every page load
  std::string_view frontend_folder;  // build-time folder of the packaged pages
  std::array<std::string_view, 2> bundle_icons;
  bool global_page_api;              // the page-side API object is present in every page
};

inline constexpr ProductConfig kProduct{
    .product_name = "羽澄 Quorvel",
    .version = kVersion,
    .identifier = "local.quorvel.desktop",
    .description = "羽澄 Quorvel - AI 图像创作工作台",
    .frontend_folder = "../ui",
    .bundle_icons = {"icons/icon.ico", "icons/icon.png"},
    .global_page_api = true,
};

// The packaged-page scheme of the web view and the one origin it serves pages under.
// Only the custom scheme counts: no http host name stands for packaged pages on Linux,
// where any local program could answer it.
inline constexpr std::string_view kPackagedScheme = "quorvel";
inline constexpr std::string_view kPackagedOrigin = "quorvel://localhost/";

// True when `url` is a page of the packaged-page origin.
constexpr bool is_packaged_page_url(std::string_view url) { return url.starts_with(kPackagedOrigin); }

}  // namespace quorvel::shell::config
