// What one thread allocates through operator new while a meter runs, for tests that bound the
// memory a call needs at its peak (the test program replaces the global allocation functions;
// every thread that runs no meter pays one thread-local check).
#pragma once

#include <cstddef>

namespace quorvel::test {

// Meters the thread it is made on, until it goes (meters do not nest).
class AllocationMeter {
 public:
  AllocationMeter();
  ~AllocationMeter();
  AllocationMeter(const AllocationMeter&) = delete;
  AllocationMeter& operator=(const AllocationMeter&) = delete;

  // The most bytes this thread held at once since the meter began, beyond what it held then.
  std::size_t peak() const;
};

}  // namespace quorvel::test
