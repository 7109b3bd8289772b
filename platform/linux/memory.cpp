#include "platform/memory.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace quorvel::platform {
namespace {

// Resident anonymous bytes (the heap's share) from /proc/self/statm ("size resident shared ..."
// in pages: resident less the file-backed part); 0 when unreadable.
std::size_t resident_bytes() {
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[128];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  char* end = nullptr;
  std::strtoull(text, &end, 10);
  const unsigned long long resident = std::strtoull(end, &end, 10);
  const unsigned long long shared = std::strtoull(end, nullptr, 10);
  if (resident <= shared) return 0;
  return static_cast<std::size_t>(resident - shared) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

std::atomic<std::size_t> rest_bytes{0};
std::atomic<std::size_t> hand_backs{0};

void hand_back() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
  hand_backs.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

void return_free_memory(std::size_t growth) {
  const std::size_t now = resident_bytes();
  if (now == 0) return;
  std::size_t rest = rest_bytes.load(std::memory_order_relaxed);
  if (rest == 0 || now < rest) {
    rest_bytes.store(now, std::memory_order_relaxed);
    return;
  }
  if (now - rest <= growth) return;
  // Another connection may trim at the same moment; that costs a second walk, nothing more.
  hand_back();
  const std::size_t after = resident_bytes();
  rest_bytes.store(after ? after : now, std::memory_order_relaxed);
}

void release_free_memory() {
  hand_back();
  if (const std::size_t after = resident_bytes()) rest_bytes.store(after, std::memory_order_relaxed);
}

std::size_t memory_hand_backs() { return hand_backs.load(std::memory_order_relaxed); }

}  // namespace quorvel::platform
