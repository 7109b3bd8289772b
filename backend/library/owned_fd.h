// A raw descriptor closed with the object, for the library files that work with open(2)
// flags (O_EXCL, O_NOFOLLOW) directly.
#pragma once

#include <unistd.h>

#include <utility>

namespace quorvel::backend::assets {

class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace quorvel::backend::assets
