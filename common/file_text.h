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

// The largest settings or record file read whole (desktop and backend settings, the engine's
// process record, the local-network and update records, ...): real ones hold a few KiB, and a
// larger one is taken for damaged without being read.
inline constexpr std::uintmax_t kSettingsFileCap = std::uintmax_t{1} << 20;

// Why a small file gave no bytes.
enum class SmallFileError {
  Missing,     // no such file (or a missing folder on its path)
  Denied,      // the system refused access (on Windows also: another program holds it)
  TooLarge,    // above the cap: not read
  Unreadable,  // anything else: a folder, a pipe or device, a read error
};

// The whole file when it holds at most `cap` bytes, into `out`; else why not. Only regular files
// are opened (a pipe would block the reader), and a file that grows past the cap while it is
// read counts as too large: at most cap + 1 bytes are ever taken.
std::optional<SmallFileError> read_small_file(const std::filesystem::path& path, std::uintmax_t cap, std::string& out);
// The same, any failure as nothing.
std::optional<std::string> read_small_file(const std::filesystem::path& path, std::uintmax_t cap = kSettingsFileCap);

// At most the first `limit` bytes of a regular file (a pipe would block the reader); empty when
// the path names no regular file or it cannot be read.
std::string read_file_head(const std::filesystem::path& path, std::size_t limit);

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
