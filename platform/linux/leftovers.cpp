#include "platform/leftovers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/text.h"
#include "platform/errors.h"

namespace quorvel::platform {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kTempSuffix = 6;  // mkdtemp's "XXXXXX"

bool temp_suffix(std::string_view text) {
  return text.size() == kTempSuffix &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
}

}  // namespace

std::optional<ProcessId> process_id_from_text(std::string_view digits) {
  const auto id = parse_digits(digits);
  if (!id || *id == 0 || *id > 0x7fffffff) return std::nullopt;
  return static_cast<ProcessId>(*id);
}

bool owner_ended(ProcessId owner) {
  return owner > 0 && owner != current_process_id() && !process_alive(owner);
}

int remove_leftovers(const fs::path& folder,
                     const std::function<std::optional<ProcessId>(std::string_view name)>& owner_of) {
  std::vector<fs::path> gone;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto owner = owner_of(it->path().filename().string());
    if (!owner || (*owner != 0 && !owner_ended(*owner))) continue;
    struct stat facts {};
    if (::lstat(it->path().c_str(), &facts) != 0 || facts.st_uid != ::geteuid()) continue;
    if (*owner == 0 && std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(facts.st_mtime) <
                           kUnownedLeftoverAge) {
      continue;
    }
    gone.push_back(it->path());
  }
  int removed = 0;
  for (const fs::path& path : gone) {
    std::error_code failed;
    // remove_all removes a link itself and never follows links inside a folder.
    if (fs::remove_all(path, failed) > 0 && !failed) ++removed;
  }
  return removed;
}

fs::path temp_root() {
  const char* named = std::getenv("TMPDIR");
  return named && *named ? fs::path(named) : fs::path("/tmp");
}

fs::path make_temp_folder(std::string_view prefix, std::error_code& ec) {
  std::string pattern =
      (temp_root() / (std::string(prefix) + std::to_string(current_process_id()) + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) {
    ec = last_error();
    return {};
  }
  ec.clear();
  return pattern;
}

std::optional<ProcessId> temp_folder_owner(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  if (temp_suffix(name)) return 0;
  const std::size_t dash = name.find('-');
  if (dash == std::string_view::npos || !temp_suffix(name.substr(dash + 1))) return std::nullopt;
  return process_id_from_text(name.substr(0, dash));
}

int remove_leftover_temp_folders(std::string_view prefix) {
  return remove_leftovers(temp_root(), [prefix](std::string_view name) { return temp_folder_owner(name, prefix); });
}

}  // namespace quorvel::platform
