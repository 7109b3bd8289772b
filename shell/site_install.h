// The installed copy of the site archive built into the program: install or reuse
// it in the desktop data folder, clean up stage folders and earlier layouts, and
// read the site's version.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/state.h"

namespace quorvel::shell {

inline constexpr std::string_view kSiteFolder = "website-embedded";
inline constexpr std::string_view kStagePrefix = "website-embedded-stage-";
inline constexpr std::string_view kHashMarker = ".bundle-hash";

// Makes sure desktop_data_dir/"website-embedded" is an unpacked copy of `archive` and
// answers the folder to use (the stage folder when the old copy cannot be replaced).
// Never fails; problems are logged and the existing folder is used.
std::filesystem::path install_site(SharedState& state, std::span<const std::uint8_t> archive);

// Removes the folders of earlier site layouts ("website-patch", "website-live", "website-live-stage-*").
void remove_earlier_site_layouts(SharedState& state);

// The site version from website_dir/"version.json"; "1.0.0" when missing or empty.
std::string read_site_version(const std::filesystem::path& website_dir);

// Removes a whole folder tree, trying up to `attempts` times; a missing folder counts as removed.
bool remove_dir_all_with_retry(const std::filesystem::path& dir, int attempts, std::chrono::milliseconds delay);

// Where an archive member lands below the extraction folder; nothing for a member that
// must be skipped (NUL, drive or root prefix, ".." climbing above the folder).
std::optional<std::filesystem::path> safe_member_path(std::string_view name);

}  // namespace quorvel::shell
