// A nearly full disk under a folder: a small tmpfs mounted over it in a mount namespace of the
// test's own (so nothing outside the test sees it, and it goes with the test process), the
// folder's content copied onto it, then a filler file written until only a chosen amount is
// free. Mounting needs root; without it the test says why and skips.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace quorvel::test {

class NearlyFullDisk {
 public:
  // Mounts a tmpfs of `size` bytes over `folder`, keeping what the folder held. `why_not` is
  // set when that cannot be done here.
  NearlyFullDisk(const std::filesystem::path& folder, std::uintmax_t size) : folder_(folder) {
    namespace fs = std::filesystem;
    if (::geteuid() != 0) {
      why_not = "mounting a small file system needs root (CI runs the unit tests as root)";
      return;
    }
    // The calling thread, and every thread and process it starts later, sees the mount; the
    // rest of the machine does not.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      why_not = std::string("no private mount namespace: ") + std::strerror(errno);
      return;
    }
    const fs::path kept = folder_.string() + ".before-mount";
    fs::rename(folder_, kept);
    fs::create_directory(folder_);
    const std::string options = "size=" + std::to_string(size) + ",mode=0755";
    if (::mount("tmpfs", folder_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      why_not = std::string("tmpfs cannot be mounted: ") + std::strerror(errno);
      fs::remove(folder_);
      fs::rename(kept, folder_);
      return;
    }
    mounted_ = true;
    fs::copy(kept, folder_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::remove_all(kept);
  }

  ~NearlyFullDisk() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }

  NearlyFullDisk(const NearlyFullDisk&) = delete;
  NearlyFullDisk& operator=(const NearlyFullDisk&) = delete;

  bool mounted() const { return mounted_; }

  // Bytes a user may still write there.
  std::uintmax_t free_bytes() const {
    struct statvfs facts {};
    if (::statvfs(folder_.c_str(), &facts) != 0) return 0;
    return static_cast<std::uintmax_t>(facts.f_bavail) * facts.f_frsize;
  }

  // Writes `name` in the folder until only `left` bytes are free (the filler; removing it frees
  // the space again).
  void fill_leaving(std::uintmax_t left, const std::string& name = ".filler") {
    std::ofstream filler(folder_ / name, std::ios::binary | std::ios::app);
    const std::vector<char> block(64 * 1024, 'x');
    while (free_bytes() > left) {
      const std::uintmax_t step = std::min<std::uintmax_t>(block.size(), free_bytes() - left);
      filler.write(block.data(), static_cast<std::streamsize>(step));
      filler.flush();
      if (!filler) break;
    }
  }

  std::string why_not;

 private:
  std::filesystem::path folder_;
  bool mounted_ = false;
};

}  // namespace quorvel::test
