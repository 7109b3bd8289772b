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

// Hands the allocator's free memory back to the system now. For the end of work that freed a
// lot while other threads still held theirs: the growth return_free_memory measures is counted
// from the figure after its last hand-back, which such work can leave high.
void release_free_memory();

// How many times the process handed its free memory back (by either call above): what a test
// watches to see that work hands back what it freed.
std::size_t memory_hand_backs();

}  // namespace quorvel::platform
