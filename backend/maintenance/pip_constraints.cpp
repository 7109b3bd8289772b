#include "backend/maintenance/pip_constraints.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "backend/atomic_file.h"
#include "common/file_text.h"
#include "common/json_read.h"
#include "platform/leftovers.h"

namespace quorvel::backend::maintenance {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMetadataHead = 4096;

// The value of a "Key: value" line when the line starts with `key`.
bool header_value(std::string_view line, std::string_view key, std::string& value) {
  if (line.size() <= key.size() || line.substr(0, key.size()) != key) return false;
  std::string_view rest = line.substr(key.size());
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t' || rest.back() == '\r')) rest.remove_suffix(1);
  value.assign(rest);
  return true;
}

}  // namespace

std::string normalise_package_name(std::string_view name) {
  std::string out;
  bool in_run = false;
  for (const char c : name) {
    if (c == '-' || c == '_' || c == '.') {
      if (!in_run) out.push_back('-');
      in_run = true;
      continue;
    }
    in_run = false;
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

const std::vector<std::string>& default_protected_packages() {
  static const std::vector<std::string> list = {
      "torch",   "torchvision", "torchaudio",     "numpy",         "onnxruntime",      "onnxruntime-gpu",
      "comfy-kitchen", "triton", "triton-windows", "sageattention", "spark-h3-kitchen"};
  return list;
}

std::vector<fs::path> site_packages_dirs(const fs::path& interpreter) {
  std::vector<fs::path> found;
  std::error_code ec;
  const fs::path beside = interpreter.parent_path();
  if (fs::is_directory(beside / "Lib" / "site-packages", ec)) found.push_back(beside / "Lib" / "site-packages");
  const fs::path prefix = beside.filename() == "bin" ? beside.parent_path() : beside;
  std::vector<fs::path> versions;
  for (fs::directory_iterator it(prefix / "lib", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("python3", 0) == 0 && fs::is_directory(it->path() / "site-packages", ec)) {
      versions.push_back(it->path() / "site-packages");
    }
  }
  std::sort(versions.begin(), versions.end());
  found.insert(found.end(), versions.begin(), versions.end());
  return found;
}

std::map<std::string, std::string> installed_packages(const fs::path& interpreter) {
  std::map<std::string, std::string> packages;
  char head[kMetadataHead];
  for (const fs::path& dir : site_packages_dirs(interpreter)) {
    // Opened relative to the folder: one path lookup per METADATA instead of the whole path.
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) continue;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string folder = it->path().filename().string();
      if (!folder.ends_with(".dist-info")) continue;
      const int fd = ::openat(dir_fd, (folder + "/METADATA").c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      std::size_t got = 0;
      while (got < kMetadataHead) {
        const ssize_t n = ::read(fd, head + got, kMetadataHead - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      ::close(fd);
      const std::string_view text(head, got);
      std::string name, version;
      bool has_name = false, has_version = false;
      for (std::size_t start = 0; start < text.size() && !(has_name && has_version);) {
        std::size_t end_of_line = text.find('\n', start);
        if (end_of_line == std::string_view::npos) end_of_line = text.size();
        const std::string_view line = text.substr(start, end_of_line - start);
        if (!has_name) has_name = header_value(line, "Name:", name);
        if (!has_version) has_version = header_value(line, "Version:", version);
        start = end_of_line + 1;
      }
      if (has_name && has_version && !name.empty()) packages.emplace(normalise_package_name(name), version);
    }
    ::close(dir_fd);
  }
  return packages;
}

fs::path build_constraints_file(const fs::path& interpreter, const std::vector<std::string>& protected_list,
                                const fs::path& folder) {
  const auto installed = installed_packages(interpreter);
  std::string text;
  std::vector<std::string> seen;
  for (const std::string& name : protected_list) {
    const std::string key = normalise_package_name(name);
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(key);
    const auto it = installed.find(key);
    if (it != installed.end()) text += key + "==" + it->second + "\n";
  }
  const fs::path path = folder / "quorvel-constraints.txt";
  // The write's own error (a full disk says so) reaches the task.
  if (const std::error_code ec = write_file_atomic(path, text, {.sync = false})) {
    throw fs::filesystem_error("write", path, ec);
  }
  return path;
}

std::vector<std::string> protected_packages(const fs::path& site) {
  const auto bytes = read_file_bytes(site / "runtime_components.json");
  if (!bytes) return default_protected_packages();
  const nlohmann::json doc = read_json(*bytes);
  if (!doc.is_object()) return default_protected_packages();
  const auto list = doc.find("protected_packages");
  if (list == doc.end() || !list->is_array()) return default_protected_packages();
  std::vector<std::string> names;
  for (const auto& item : *list) {
    if (item.is_string() && !item.get<std::string>().empty()) names.push_back(item.get<std::string>());
  }
  return names;
}

void remove_installer_leftovers() {
  for (const std::string_view prefix : {kComponentTempPrefix, kPipLockTempPrefix}) {
    if (const int removed = platform::remove_leftover_temp_folders(prefix)) {
      std::fprintf(stderr, "installer leftovers: removed %d %s* folder(s) of ended processes\n", removed, prefix.data());
    }
  }
}

}  // namespace quorvel::backend::maintenance
