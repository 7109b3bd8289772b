#include "platform/folder_watch.h"

#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorvel::platform {

namespace {

constexpr std::uint32_t kEntryEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
constexpr std::uint32_t kSelfEvents = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED;

}  // namespace

FolderWatch::~FolderWatch() {
  if (fd_ >= 0) ::close(fd_);
}

FolderWatch::FolderWatch(FolderWatch&& other) noexcept : fd_(other.fd_), uses_(std::move(other.uses_)) {
  other.fd_ = -1;
  other.uses_.clear();
}

FolderWatch& FolderWatch::operator=(FolderWatch&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    uses_ = std::move(other.uses_);
    other.fd_ = -1;
    other.uses_.clear();
  }
  return *this;
}

int FolderWatch::add(const std::filesystem::path& folder, bool follow_link, bool contents) {
  if (fd_ < 0) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return -1;
  }
  const std::uint32_t mask = kEntryEvents | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | (follow_link ? 0 : IN_DONT_FOLLOW) |
                             (contents ? IN_CLOSE_WRITE | IN_ATTRIB | IN_MODIFY : 0);
  const int id = ::inotify_add_watch(fd_, folder.c_str(), mask);
  if (id < 0) return -1;
  ++uses_[id];
  return id;
}

void FolderWatch::remove(int id) {
  const auto found = uses_.find(id);
  if (found == uses_.end()) return;
  if (--found->second > 0) return;
  uses_.erase(found);
  ::inotify_rm_watch(fd_, id);
}

bool FolderWatch::changes(std::vector<Change>& out) {
  if (fd_ < 0) return true;
  bool complete = true;
  alignas(inotify_event) char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(fd_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // EAGAIN: nothing more queued
    for (ssize_t at = 0; at < got;) {
      inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      at += static_cast<ssize_t>(sizeof event + event.len);
      if (event.mask & IN_Q_OVERFLOW) {
        complete = false;
        continue;
      }
      // A watch removed on purpose reports IN_IGNORED too; only a counted one still matters.
      if (!uses_.count(event.wd)) continue;
      const bool itself = (event.mask & kSelfEvents) != 0;
      if (event.mask & IN_IGNORED) uses_.erase(event.wd);  // the kernel dropped it
      out.push_back(Change{event.wd, itself});
    }
  }
  return complete;
}

bool FolderWatch::reliable(const std::filesystem::path& folder) {
  struct statfs facts {};
  if (::statfs(folder.c_str(), &facts) != 0) return false;
  // Local disk and memory file systems; anything else (NFS, SMB, FUSE, 9p, ...) is looked at by stat.
  switch (static_cast<unsigned long>(facts.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0x794C7630:  // overlayfs
    case 0xF2F52010:  // f2fs
    case 0x2FC12FC1:  // zfs
    case 0xCA451A4E:  // bcachefs
    case 0x3153464A:  // jfs
    case 0x52654973:  // reiserfs
    case 0x4D44:      // vfat
    case 0x2011BAB0:  // exfat
    case 0x7366746E:  // ntfs3
      return true;
    default:
      return false;
  }
}

}  // namespace quorvel::platform
