#include "platform/memory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

namespace {

std::size_t anonymous_resident_bytes_for_memory_test() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0, shared = 0;
  statm >> size >> resident >> shared;
  return (resident - shared) * 4096;
}

// 48 MB in 64 KB blocks, each followed by one of its size that stays held (a small one could
// come from a gap elsewhere): once the blocks are freed the allocator can neither join them nor
// give them back on its own, as with what an image job frees.
class InterleavedHeapForMemoryTest {
 public:
  static constexpr std::size_t kBlock = 64 * 1024;
  InterleavedHeapForMemoryTest() {
    for (int i = 0; i < 48 * 16; ++i) {
      blocks_.push_back(std::malloc(kBlock));
      std::memset(blocks_.back(), 1, kBlock);
      held_.push_back(std::malloc(kBlock));
      std::memset(held_.back(), 1, kBlock);
    }
  }
  ~InterleavedHeapForMemoryTest() {
    free_blocks();
    free_held();
  }
  InterleavedHeapForMemoryTest(const InterleavedHeapForMemoryTest&) = delete;
  InterleavedHeapForMemoryTest& operator=(const InterleavedHeapForMemoryTest&) = delete;
  void free_blocks() { free_all(blocks_); }
  void free_held() { free_all(held_); }

 private:
  static void free_all(std::vector<void*>& pointers) {
    for (void* p : pointers) std::free(p);
    pointers.clear();
  }
  std::vector<void*> blocks_, held_;
};

TEST(ReturnFreeMemory, FreedHeapGoesBackOnceGrowthPassesTheLimit) {
  constexpr std::size_t kMiB = 1024 * 1024;
  quorvel::platform::return_free_memory(4 * kMiB);  // the figure to grow from
  InterleavedHeapForMemoryTest heap;
  heap.free_blocks();
  const std::size_t before = anonymous_resident_bytes_for_memory_test();

  quorvel::platform::return_free_memory(4 * kMiB);
  const std::size_t after = anonymous_resident_bytes_for_memory_test();
  EXPECT_LT(after + 24 * kMiB, before) << "before " << before / kMiB << " MiB, after " << after / kMiB << " MiB";

  // Nothing grew since: the next check leaves the heap alone.
  quorvel::platform::return_free_memory(4 * kMiB);
}

// A figure taken while memory was held makes the growth check blind to its later release:
// release_free_memory hands it back all the same.
TEST(ReturnFreeMemory, ReleaseHandsBackWhatTheGrowthCheckCannotSee) {
  constexpr std::size_t kMiB = 1024 * 1024;
  quorvel::platform::release_free_memory();
  const std::size_t start = anonymous_resident_bytes_for_memory_test();
  InterleavedHeapForMemoryTest heap;
  quorvel::platform::return_free_memory(4 * kMiB);  // taken while the blocks are held
  heap.free_blocks();
  quorvel::platform::return_free_memory(4 * kMiB);
  const std::size_t before = anonymous_resident_bytes_for_memory_test();
  EXPECT_GT(before, start + 80 * kMiB) << "the freed blocks were handed back without being asked";

  quorvel::platform::release_free_memory();
  const std::size_t after = anonymous_resident_bytes_for_memory_test();
  EXPECT_LT(after + 32 * kMiB, before) << "from " << start / kMiB << " MiB: " << before / kMiB << " MiB, then "
                                       << after / kMiB << " MiB";
  heap.free_held();
  quorvel::platform::release_free_memory();
}

}  // namespace
