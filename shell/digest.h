// SHA-256 digests as lower-case hex, of bytes in memory or of a file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "shell/result.h"

namespace quorvel::shell {

std::string sha256_hex(std::span<const std::uint8_t> data);

// What the update flow checks of a file: digest, length and first bytes.
struct FileCheck {
  std::string sha256;
  std::uint64_t size = 0;
  std::string head;  // the first four bytes (fewer when the file is shorter)
};

// Reads the file in 64 KiB blocks. Errors: "无法读取更新文件：…" / "读取更新文件失败：…".
Result<FileCheck> check_file(const std::filesystem::path& path);

}  // namespace quorvel::shell
