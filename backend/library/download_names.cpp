/*
 * Turns a requested download name into a file name that common file systems accept, then moves a
 * finished temporary file onto it without overwriting anything. split_name cleans the text into a
 * stem and a suffix, which is either kept or replaced by ".png". name_for joins them with an
 * optional " (n)" clash number, cutting the stem so that the whole name fits in 255 bytes.
 * place_download tries n = 0, 1, … with a no-replace rename. Before each attempt it calls a test
 * hook, under a mutex, with the target path.
 */
#include "backend/library/download_names.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <system_error>

#include "common/file_text.h"
#include "common/text.h"

namespace quorvel::backend::assets {
namespace fs = std::filesystem;

namespace {

// hook_lock guards place_hook in both places it is used: when a test sets it and when
// place_download calls it.
std::mutex hook_lock;
std::function<void(const fs::path&)> place_hook;

// Rejects control bytes below 0x20 and the characters Windows refuses in names. Bytes of 0x80 and
// above pass, so UTF-8 text survives.
bool forbidden(unsigned char c) {
  return c < 0x20 || c == '<' || c == '>' || c == ':' || c == '"' || c == '/' || c == '\\' || c == '|' || c == '?' ||
         c == '*';
}

bool blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_blank(std::string_view text) {
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Only the text before the first dot counts, compared case-insensitively. "CON.txt" and "Com3.png"
// match, while "console" and "com0" do not.
bool is_device_name(std::string_view stem) {
  const std::string lower = lower_ascii(stem.substr(0, stem.find('.')));
  static constexpr std::array<std::string_view, 4> kPlain = {"con", "prn", "aux", "nul"};
  for (std::string_view d : kPlain) {
    if (lower == d) return true;
  }
  return lower.size() == 4 && (lower.starts_with("com") || lower.starts_with("lpt")) && lower[3] >= '1' && lower[3] <= '9';
}

std::string download_name_stamp() { return format_local_time("%Y%m%d-%H%M%S"); }

struct NameParts {
  std::string stem;
  std::string suffix;
};

NameParts split_name(std::string_view requested) {
  std::string cleaned;
  bool in_run = false;
  // A run of forbidden characters becomes a single "_". For example, "a<>:b" becomes "a_b".
  for (const char c : trim_blank(requested)) {
    if (forbidden(static_cast<unsigned char>(c))) {
      if (!in_run) cleaned += '_';
      in_run = true;
    } else {
      cleaned += c;
      in_run = false;
    }
  }
  std::string_view name = cleaned;
  while (!name.empty() && (blank(name.front()) || name.front() == '.')) name.remove_prefix(1);
  while (!name.empty() && (blank(name.back()) || name.back() == '.')) name.remove_suffix(1);
  std::string full = name.empty() ? "Quorvel_" + download_name_stamp() + ".png" : std::string(name);
  const std::string valid = utf8_with_replacement(full);
  const size_t dot = valid.rfind('.');
  // The last dot separates stem from suffix. With no dot, the whole text is the stem, the suffix
  // is empty, and the name later gets ".png".
  std::string_view stem = dot == std::string::npos || dot == 0 ? std::string_view(valid) : std::string_view(valid).substr(0, dot);
  std::string_view suffix = dot == std::string::npos || dot == 0 ? std::string_view() : std::string_view(valid).substr(dot);
  NameParts parts;
  parts.stem = std::string(utf8_prefix(stem, 120));
  if (parts.stem.empty()) parts.stem = "Quorvel";
  if (is_device_name(parts.stem)) parts.stem = "_" + parts.stem;
  // The suffix is compared in lower case but kept in its own case when allowed. "photo.JPG" keeps
  // ".JPG", while "doc.txt" becomes "doc.png" and "a.tar.gz" becomes "a.tar.png".
  const std::string ext = lower_ascii(utf8_prefix(suffix, 16));
  static constexpr std::array<std::string_view, 7> kKept = {".png", ".jpg", ".jpeg", ".webp", ".gif", ".bmp", ".zip"};
  parts.suffix = ".png";
  for (std::string_view k : kKept) {
    if (ext == k) parts.suffix = std::string(utf8_prefix(suffix, 16));
  }
  return parts;
}

// Linux takes at most 255 bytes in a file name: the stem gives way, at a character's start, to
// the clash number and the suffix.
constexpr std::size_t kMaxNameBytes = 255;

std::string name_for(const NameParts& parts, int clash) {
  // Example: clash 3 gives " (3)" (4 bytes), so with ".png" the stem keeps at most 255 − 4 − 4 =
  // 247 bytes. The stem can exceed that, since 120 three-byte characters are 360 bytes; utf8_cut
  // then cuts at a character's start.
  const std::string number = clash == 0 ? "" : " (" + std::to_string(clash) + ")";
  const std::string_view stem = parts.stem;
  return std::string(stem.substr(0, utf8_cut(stem, kMaxNameBytes - number.size() - parts.suffix.size()))) + number +
         parts.suffix;
}

}  // namespace

void set_place_hook_for_tests(std::function<void(const fs::path&)> hook) {
  std::lock_guard guard(hook_lock);
  place_hook = std::move(hook);
}

// Gives the same name that place_download tries first, the one without a clash number.
std::string clean_download_name(std::string_view requested) {
  return name_for(split_name(requested), 0);
}

fs::path place_download(const fs::path& part, const fs::path& folder, std::string_view requested) {
  const NameParts parts = split_name(requested);
  // Tries the plain name and then numbers 1 to kMaxNameTries, which is 10,000 attempts in all.
  for (int n = 0; n <= kMaxNameTries; ++n) {
    const std::string name = name_for(parts, n);
    const fs::path target = folder / name;
    {
      std::lock_guard guard(hook_lock);
      if (place_hook) place_hook(target);
    }
    // RENAME_NOREPLACE: a file that appeared since the last look is never overwritten.
    if (::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
    // Only an existing target moves on to the next number. Any other rename error throws at once
    // with its errno.
    if (errno != EEXIST) throw fs::filesystem_error("rename", part, target, std::error_code(errno, std::generic_category()));
  }
  // Reached only when all 10,000 candidate names were taken.
  throw fs::filesystem_error("rename", part, std::make_error_code(std::errc::file_exists));
}

}  // namespace quorvel::backend::assets
