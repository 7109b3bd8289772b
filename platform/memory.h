// The process's heap.
#pragma once

#include <cstddef>

namespace quorvel::platform {

// Hands the allocator's free memory back to the system when more than `threshold` bytes of it
// lie free. The allocator keeps what a large image job freed (on every thread that worked on
// it) for reuse; a service that mostly waits is better off without it.
void return_free_memory(std::size_t threshold);

}  // namespace quorvel::platform
