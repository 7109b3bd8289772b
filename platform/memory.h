// The process's heap.
#pragma once

#include <cstddef>

namespace quorvel::platform {

// Hands the allocator's free memory back to the system when the process's resident anonymous
// memory has grown by more than `growth` bytes since the last time it did (or since the lowest
// figure seen). The allocator keeps what a large image job freed, on every thread that worked on it, for
// reuse; a service that mostly waits is better off without it. The check is one read of
// /proc/self/statm, so it may follow every request.
void return_free_memory(std::size_t growth);

}  // namespace quorvel::platform
