// The site fingerprint: one digest over the site's pages, scripts, data and
// workflow templates plus this program's build id, computed alike by the shell
// (over its installed copy) and the backend (over the folder it serves). Files the
// name rule leaves out (sounds, sample images) still count through the build id, which
// is a digest of every file of the page sources (cmake/make_build_id.cmake).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// Relative names ("app.js", "workflows/a/b.json") that take part, sorted by bytes.
std::vector<std::string> site_fingerprint_names(const std::filesystem::path& folder);

// Lower-case hex SHA-256 over name\0content\0 for each name, then
// "backend-build\0<build id>\0". An unreadable file contributes nothing when
// `strict` is false; with `strict` the result is empty instead.
std::optional<std::string> site_fingerprint(const std::filesystem::path& folder, bool strict = false,
                                            std::string_view build = {});

}  // namespace quorvel
