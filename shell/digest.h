// What the update flow checks of a file (digests of bytes in memory: common/file_text.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "common/file_text.h"
#include "shell/result.h"

namespace quorvel::shell {

// What the update flow checks of a file: digest, length and first bytes.
struct FileCheck {
  std::string sha256;
  std::uint64_t size = 0;
  std::string head;  // the first four bytes (fewer when the file is shorter)
};

// Reads the file in 64 KiB blocks. Errors: "无法读取更新文件：…" / "读取更新文件失败：…".
Result<FileCheck> check_file(const std::filesystem::path& path);

}  // namespace quorvel::shell
