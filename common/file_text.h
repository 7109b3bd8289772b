// Small text and file helpers shared by shell and backend.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvel {

// The whole file as bytes, or nothing when it cannot be opened or read.
std::optional<std::string> read_file_bytes(const std::filesystem::path& path);

// The text without leading and trailing ASCII white space.
std::string_view trim_ascii(std::string_view text);
std::string trim_text(std::string_view text);

// The text with ASCII letters lowered; other bytes (UTF-8 included) unchanged.
std::string lower_ascii(std::string_view text);

// Whether the path names a regular file, or a folder (links followed); an error counts as no.
bool is_file(const std::filesystem::path& path);
bool is_dir(const std::filesystem::path& path);

// Lower-case hex of bytes.
std::string to_hex(std::span<const std::uint8_t> bytes);

// SHA-256 of bytes, as 64 lower-case hex digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);

}  // namespace quorvel
