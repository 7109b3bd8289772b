#include "platform/memory.h"

#include <malloc.h>

namespace quorvel::platform {

void return_free_memory(std::size_t threshold) {
#if defined(__GLIBC__)
  if (mallinfo2().fordblks > threshold) malloc_trim(0);
#else
  (void)threshold;
#endif
}

}  // namespace quorvel::platform
