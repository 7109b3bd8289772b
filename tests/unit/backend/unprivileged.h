// Runs a piece of a test as an unprivileged user, so that folder permissions hold even when
// the tests run as root.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "backend/child_run.h"

namespace quorvel::test {

inline constexpr uid_t kNobody = 65534;

// Runs `body` in a child process under the "nobody" user (when this process is root; else as
// this user) and answers the text it returned, as run_in_child does.
inline std::string run_unprivileged(const std::function<std::string()>& body) {
  return run_in_child([] { return ::geteuid() != 0 || (::setgid(kNobody) == 0 && ::setuid(kNobody) == 0); }, body,
                      std::chrono::minutes(2));
}

// Opens `folder` and its parents up to the temporary folder for others to pass through.
inline void let_others_pass(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  const fs::path top = fs::temp_directory_path();
  for (fs::path p = folder; !p.empty() && p != top && p != p.root_path(); p = p.parent_path()) {
    fs::permissions(p, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
  }
}

}  // namespace quorvel::test
