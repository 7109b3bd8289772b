// Small builders shared by the shell tests: environments, states, ZIP archives, programs.
#pragma once

#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/folders.h"
#include "shell/state.h"
#include "test_support.h"

namespace quorvel::shell::testing {

// An environment made of the given variables only.
inline platform::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    const auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// A state whose folders all lie in `root`.
inline std::shared_ptr<SharedState> state_in(const std::filesystem::path& root) {
  auto state = std::make_shared<SharedState>();
  state->exe_path = root / "app" / "quorvel";
  state->desktop_data_dir = root / "data";
  state->default_config_dir = root / "config" / "Quorvel";
  state->update_dir = state->desktop_data_dir / "updates";
  state->config_dir.set(state->default_config_dir);
  std::filesystem::create_directories(state->desktop_data_dir);
  return state;
}

// A ZIP archive of the given members (a name ending in "/" is a folder); `stored`: not compressed.
inline std::vector<std::uint8_t> make_zip(const std::vector<std::pair<std::string, std::string>>& members,
                                          bool stored = false) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_source_keep(out);
  zip_t* archive = zip_open_from_source(out, ZIP_TRUNCATE, &error);
  for (const auto& [name, content] : members) {
    if (!name.empty() && name.back() == '/') {
      zip_dir_add(archive, name.c_str(), ZIP_FL_ENC_UTF_8);
      continue;
    }
    char* copy = static_cast<char*>(std::malloc(content.size() + 1));
    std::memcpy(copy, content.data(), content.size());
    zip_source_t* src = zip_source_buffer(archive, copy, content.size(), 1);
    const zip_int64_t index = zip_file_add(archive, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (stored) zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
  }
  zip_close(archive);
  zip_source_open(out);
  zip_source_seek(out, 0, SEEK_END);
  const auto size = zip_source_tell(out);
  zip_source_seek(out, 0, SEEK_SET);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  zip_source_read(out, bytes.data(), bytes.size());
  zip_source_close(out);
  zip_source_free(out);
  return bytes;
}

// Replaces every occurrence of `from` in the bytes by `to` (same length).
inline void patch_bytes(std::vector<std::uint8_t>& bytes, const std::string& from, const std::string& to) {
  for (std::size_t i = 0; i + from.size() <= bytes.size(); ++i) {
    if (std::equal(from.begin(), from.end(), bytes.begin() + static_cast<std::ptrdiff_t>(i)))
      std::copy(to.begin(), to.end(), bytes.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

}  // namespace quorvel::shell::testing
