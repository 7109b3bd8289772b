// Runs a piece of a test in a child process with a mount namespace of its own, where it may mount
// a small file system (a size-limited tmpfs) to fill: nothing else on the machine sees it, and it
// goes with the child. Needs root (CAP_SYS_ADMIN).
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include "backend/child_run.h"

namespace quorvel::test {

// Whether this process may make a mount namespace.
inline bool can_mount_privately() { return ::geteuid() == 0; }

// A tmpfs of `bytes` bytes mounted on `folder`; only inside run_with_private_mounts.
inline void mount_small_disk(const std::filesystem::path& folder, std::uint64_t bytes) {
  std::filesystem::create_directories(folder);
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    throw std::runtime_error("cannot mount a tmpfs on " + folder.string());
  }
}

// Runs `body` in a child process with a mount namespace of its own and answers the text it
// returned, as run_in_child does ("(failed)" when the namespace could not be made).
inline std::string run_with_private_mounts(const std::function<std::string()>& body, std::chrono::milliseconds limit) {
  return run_in_child(
      [] {
        // Private below the root, so that no mount made here reaches the parent's namespace.
        return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
      },
      body, limit);
}

}  // namespace quorvel::test
