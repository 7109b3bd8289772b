// The interposed C library calls behind write_faults.h. Each forwards to the next definition
// (the C library's) found through dlsym(RTLD_NEXT).
#include "support/write_faults.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace quorvel::test::write_faults {
namespace {

// While false, calls pass straight through and are not counted.
std::atomic<bool> armed{false};
// The number of counted write-like calls since the last arm.
std::atomic<std::size_t> counted{0};
// The 1-based number of the call that fails. Counting starts at 1, so arming with 0 matches no
// call and only counts.
std::atomic<std::size_t> failing_at{0};
// Whether the chosen call fails with ENOSPC or ends the process.
std::atomic<Fault> fault_kind{Fault::no_space};

// Counts one write; true when it must fail with ENOSPC (errno is set). A removal (`frees`) is
// never refused for want of space.
bool fails(bool frees = false) {
  if (!armed.load()) return false;
  // fetch_add returns the old value, so the first counted call gets n = 1.
  const std::size_t n = counted.fetch_add(1) + 1;
  if (n != failing_at.load()) return false;
  // _exit ends the process at once with kEndedStatus, without destructors or a stdio flush. This
  // holds even when the chosen call is a removal.
  if (fault_kind.load() == Fault::end_process) ::_exit(kEndedStatus);
  // A removal still uses up its turn in the count, but under no_space it is let through.
  if (frees) return false;
  errno = ENOSPC;
  return true;
}

// O_RDONLY is 0, so a read-only open is never counted.
bool writes(int flags) { return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND)) != 0; }

// The mode counts as writing when it has 'w', 'a' or '+'. A null mode counts as not writing.
bool writes(const char* mode) { return mode && std::strpbrk(mode, "wa+") != nullptr; }

template <typename Fn>
Fn next(const char* name) {
  // RTLD_NEXT finds the next definition in lookup order after this library, so each wrapper can
  // call through to the real one.
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

void arm(std::size_t nth, Fault fault) {
  // Disarming first keeps other threads from counting against a half-reset state. armed is set
  // only after every other value is in place.
  armed.store(false);
  counted.store(0);
  failing_at.store(nth);
  fault_kind.store(fault);
  armed.store(true);
}

// Stops counting and returns how many calls were counted while armed.
std::size_t disarm() {
  armed.store(false);
  return counted.load();
}

// Reads the count without disarming.
std::size_t count() { return counted.load(); }

}  // namespace quorvel::test::write_faults

using quorvel::test::write_faults::fails;
using quorvel::test::write_faults::next;
using quorvel::test::write_faults::writes;

// The mode argument of open is there only when the flags create a file.
#define QUORVEL_OPEN_MODE(flags, mode)                  \
  mode_t mode = 0;                                      \
  if ((flags) & (O_CREAT | O_TMPFILE)) {                \
    va_list args;                                       \
    va_start(args, flags);                              \
    mode = static_cast<mode_t>(va_arg(args, unsigned)); \
    va_end(args);                                       \
  }

// The mode is always forwarded, as 0 when the flags did not pass one. Each variant resolves its
// own symbol once, through the function-local static.
#define QUORVEL_OPEN(name)                                                      \
  extern "C" int name(const char* path, int flags, ...) {                       \
    QUORVEL_OPEN_MODE(flags, mode)                                              \
    static const auto real = next<int (*)(const char*, int, ...)>(#name);       \
    if (writes(flags) && fails()) return -1;                         \
    return real(path, flags, mode);                                             \
  }
QUORVEL_OPEN(open)
QUORVEL_OPEN(open64)

#define QUORVEL_OPENAT(name)                                                       \
  extern "C" int name(int dir, const char* path, int flags, ...) {                 \
    QUORVEL_OPEN_MODE(flags, mode)                                                 \
    static const auto real = next<int (*)(int, const char*, int, ...)>(#name);     \
    if (writes(flags) && fails()) return -1;                            \
    return real(dir, path, flags, mode);                                           \
  }
QUORVEL_OPENAT(openat)
QUORVEL_OPENAT(openat64)

#define QUORVEL_CREAT(name)                                                   \
  extern "C" int name(const char* path, mode_t mode) {                        \
    static const auto real = next<int (*)(const char*, mode_t)>(#name);       \
    if (fails()) return -1;                                        \
    return real(path, mode);                                                  \
  }
QUORVEL_CREAT(creat)
QUORVEL_CREAT(creat64)

#define QUORVEL_FOPEN(name)                                                        \
  extern "C" FILE* name(const char* path, const char* mode) {                      \
    static const auto real = next<FILE* (*)(const char*, const char*)>(#name);     \
    if (writes(mode) && fails()) return nullptr;                        \
    return real(path, mode);                                                       \
  }
QUORVEL_FOPEN(fopen)
QUORVEL_FOPEN(fopen64)

#define QUORVEL_MKSTEMP(name, params, args)                         \
  extern "C" int name params {                                      \
    static const auto real = next<int(*) params>(#name);           \
    if (fails()) return -1;                              \
    return real args;                                               \
  }
QUORVEL_MKSTEMP(mkstemp, (char* pattern), (pattern))
QUORVEL_MKSTEMP(mkstemp64, (char* pattern), (pattern))
QUORVEL_MKSTEMP(mkstemps, (char* pattern, int suffix), (pattern, suffix))
QUORVEL_MKSTEMP(mkstemps64, (char* pattern, int suffix), (pattern, suffix))
QUORVEL_MKSTEMP(mkostemp, (char* pattern, int flags), (pattern, flags))
QUORVEL_MKSTEMP(mkostemp64, (char* pattern, int flags), (pattern, flags))
QUORVEL_MKSTEMP(mkostemps, (char* pattern, int suffix, int flags), (pattern, suffix, flags))
QUORVEL_MKSTEMP(mkostemps64, (char* pattern, int suffix, int flags), (pattern, suffix, flags))

extern "C" ssize_t write(int fd, const void* buffer, size_t size) {
  static const auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
  // Descriptors 0 to 2 are skipped, so writes to the standard streams neither count nor fail.
  if (fd > 2 && fails()) return -1;
  return real(fd, buffer, size);
}

extern "C" ssize_t writev(int fd, const struct iovec* parts, int count) {
  static const auto real = next<ssize_t (*)(int, const struct iovec*, int)>("writev");
  // The same standard-stream exemption as write applies.
  if (fd > 2 && fails()) return -1;
  return real(fd, parts, count);
}

#define QUORVEL_PWRITE(name)                                                          \
  extern "C" ssize_t name(int fd, const void* buffer, size_t size, off_t at) {        \
    static const auto real = next<ssize_t (*)(int, const void*, size_t, off_t)>(#name); \
    if (fails()) return -1;                                                \
    return real(fd, buffer, size, at);                                                \
  }
// Positional writes are counted on every descriptor, the standard streams included.
QUORVEL_PWRITE(pwrite)
QUORVEL_PWRITE(pwrite64)

// The calls that take a path or a descriptor and answer 0 or -1.
#define QUORVEL_CALL(name, params, args)                       \
  extern "C" int name params noexcept {                             \
    static const auto real = next<int(*) params>(#name);           \
    if (fails()) return -1;                                     \
    return real args;                                               \
  }
QUORVEL_CALL(rename, (const char* from, const char* to), (from, to))
QUORVEL_CALL(renameat, (int from_dir, const char* from, int to_dir, const char* to),
             (from_dir, from, to_dir, to))
QUORVEL_CALL(renameat2, (int from_dir, const char* from, int to_dir, const char* to, unsigned flags),
             (from_dir, from, to_dir, to, flags))
QUORVEL_CALL(link, (const char* from, const char* to), (from, to))
QUORVEL_CALL(linkat, (int from_dir, const char* from, int to_dir, const char* to, int flags),
             (from_dir, from, to_dir, to, flags))
QUORVEL_CALL(symlink, (const char* target, const char* path), (target, path))
QUORVEL_CALL(symlinkat, (const char* target, int dir, const char* path), (target, dir, path))
QUORVEL_CALL(mkdir, (const char* path, mode_t mode), (path, mode))
QUORVEL_CALL(mkdirat, (int dir, const char* path, mode_t mode), (dir, path, mode))
QUORVEL_CALL(chmod, (const char* path, mode_t mode), (path, mode))
QUORVEL_CALL(fchmod, (int fd, mode_t mode), (fd, mode))
QUORVEL_CALL(fchmodat, (int dir, const char* path, mode_t mode, int flags), (dir, path, mode, flags))
QUORVEL_CALL(utimes, (const char* path, const struct timeval times[2]), (path, times))
QUORVEL_CALL(futimens, (int fd, const struct timespec times[2]), (fd, times))
QUORVEL_CALL(utimensat, (int dir, const char* path, const struct timespec times[2], int flags),
             (dir, path, times, flags))
QUORVEL_CALL(ftruncate, (int fd, off_t size), (fd, size))
QUORVEL_CALL(ftruncate64, (int fd, off_t size), (fd, size))
// Removals free space: a full disk lets them through.
#define QUORVEL_REMOVAL(name, params, args)                         \
  extern "C" int name params noexcept {                             \
    static const auto real = next<int(*) params>(#name);           \
    if (fails(true)) return -1;                                     \
    return real args;                                               \
  }

QUORVEL_REMOVAL(unlink, (const char* path), (path))
QUORVEL_REMOVAL(unlinkat, (int dir, const char* path, int flags), (dir, path, flags))
QUORVEL_REMOVAL(rmdir, (const char* path), (path))
QUORVEL_REMOVAL(remove, (const char* path), (path))

// fsync and fdatasync are cancellation points, declared without noexcept.
extern "C" int fsync(int fd) {
  static const auto real = next<int (*)(int)>("fsync");
  // Syncing counts as a write, so flushing a file to disk can be made to fail.
  if (fails()) return -1;
  return real(fd);
}
extern "C" int fdatasync(int fd) {
  static const auto real = next<int (*)(int)>("fdatasync");
  // Counted the same way as fsync.
  if (fails()) return -1;
  return real(fd);
}
