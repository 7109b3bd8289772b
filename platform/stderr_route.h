// Standard error sent somewhere else: what libraries and the processes started later write
// there arrives line by line at a sink, while the program keeps a stream to the original.
#pragma once

#include <cstdio>
#include <functional>
#include <string_view>

namespace quorvel::platform {

// From now on descriptor 2 of this process (inherited by every process it starts) feeds
// `sink`, one line at a time (without its line end), from a reader thread of its own.
// Answers a stream on the original standard error for the program's own messages, or
// nullptr when nothing was changed (then standard error stays where it was).
std::FILE* route_standard_error(std::function<void(std::string_view line)> sink);

}  // namespace quorvel::platform
