// Names of files saved into the download folder: cleaned of characters no file system takes,
// never replacing a file that is there (" (1)", " (2)", … on a clash).
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace quorvel::backend::assets {

inline constexpr int kMaxNameTries = 9999;

// The cleaned name for `requested`: forbidden characters and control characters (runs) become
// "_", blanks and dots trimmed, the stem cut to 120 characters (on a character boundary), the
// suffix kept only when an image or ZIP suffix (else ".png"); Windows device names get a "_"
// in front. An empty name becomes "Quorvel_<YYYYmmdd-HHMMSS>.png" (local time). The whole name
// is at most 255 bytes (the file system's limit): a longer stem is cut at a character's start.
std::string clean_download_name(std::string_view requested);

// Moves the finished temporary file `part` into `folder` under the cleaned name, or the first
// free "<stem> (n)<suffix>" (n ≤ 9,999; the stem cut so that each stays within 255 bytes); an
// existing file is never replaced. Answers the
// target's path; throws filesystem_error when no name was free or the move failed.
std::filesystem::path place_download(const std::filesystem::path& part, const std::filesystem::path& folder,
                                     std::string_view requested);

// --- Test seam: called before each move attempt with the name about to be tried.
void set_place_hook_for_tests(std::function<void(const std::filesystem::path&)> hook);

}  // namespace quorvel::backend::assets
