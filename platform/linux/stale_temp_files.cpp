#include <algorithm>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "platform/files.h"

namespace quorvel::platform {
namespace {

constexpr std::size_t kTempHexDigits = 32;  // the random part of atomic_write's temporary names

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// ".<name>.<32 hex>.tmp" with a non-empty name.
bool is_temp_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".tmp";
  if (name.size() < 1 + 1 + 1 + kTempHexDigits + kSuffix.size() || name.front() != '.' || !name.ends_with(kSuffix)) {
    return false;
  }
  name.remove_suffix(kSuffix.size());
  const std::string_view hex = name.substr(name.size() - kTempHexDigits);
  name.remove_suffix(kTempHexDigits);
  return std::all_of(hex.begin(), hex.end(), is_hex) && name.ends_with('.') && name.size() > 2;
}

}  // namespace

bool permission_errors_may_pass() { return false; }

int remove_stale_temp_files(const std::filesystem::path& folder, std::chrono::seconds min_age) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  int removed = 0;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code entry_error;
    if (!is_temp_name(name) || !it->is_regular_file(entry_error) || it->is_symlink(entry_error)) continue;
    const auto changed = fs::last_write_time(it->path(), entry_error);
    if (entry_error || now - changed < min_age) continue;
    if (fs::remove(it->path(), entry_error)) ++removed;
  }
  return removed;
}

}  // namespace quorvel::platform
