// Extraction of a downloaded plugin archive into a fresh folder of ours: every member is
// checked before anything is written, files are created new without following links, and
// entry count and unpacked size are capped.
#pragma once

#include <cstdint>
#include <filesystem>

namespace quorvel::backend::maintenance {

struct ExtractLimits {
  std::uint64_t max_entries = 20'000;
  std::uint64_t max_bytes = std::uint64_t{1} << 30;  // unpacked
};

// Extracts `archive` into `folder` (an existing folder that holds nothing of anyone else).
// Throws ValidationError: "压缩包包含非法路径：<name>" (absolute, a drive or colon, NUL, a link),
// "压缩包路径越界：<name>" (a ".." segment or a path resolving outside), "压缩包内容超出限制：<name>"
// (too many entries or bytes), or "插件压缩包无法读取" when it is no ZIP archive.
void safe_extract_zip(const std::filesystem::path& archive, const std::filesystem::path& folder,
                      const ExtractLimits& limits = {});

// The plugin's root in an extracted folder: its one subfolder when it holds exactly one entry
// (ignoring "__MACOSX" and ".DS_Store") and that is a folder, else the folder itself.
std::filesystem::path extracted_root(const std::filesystem::path& folder);

}  // namespace quorvel::backend::maintenance
