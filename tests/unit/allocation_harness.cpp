#include "allocation_harness.h"

#include <malloc.h>

#include <cstdlib>
#include <new>

namespace quorvel::test {
namespace {

struct MeteredThread {
  bool on = false;
  long long held = 0;  // allocated less freed since the start; below 0 when older blocks go
  long long peak = 0;
};

thread_local MeteredThread metered_thread;

void* metered_count(void* p) {
  if (p && metered_thread.on) {
    metered_thread.held += static_cast<long long>(::malloc_usable_size(p));
    if (metered_thread.held > metered_thread.peak) metered_thread.peak = metered_thread.held;
  }
  return p;
}

void metered_free(void* p) {
  if (p && metered_thread.on) metered_thread.held -= static_cast<long long>(::malloc_usable_size(p));
  std::free(p);
}

void* metered_new(std::size_t size) {
  if (void* p = metered_count(std::malloc(size ? size : 1))) return p;
  throw std::bad_alloc();
}

void* metered_aligned_new(std::size_t size, std::align_val_t align) {
  // aligned_alloc takes whole multiples of the alignment.
  const std::size_t a = static_cast<std::size_t>(align);
  const std::size_t rounded = size == 0 ? a : (size + a - 1) / a * a;
  if (void* p = metered_count(std::aligned_alloc(a, rounded))) return p;
  throw std::bad_alloc();
}

}  // namespace

AllocationMeter::AllocationMeter() { metered_thread = MeteredThread{true, 0, 0}; }

AllocationMeter::~AllocationMeter() { metered_thread.on = false; }

std::size_t AllocationMeter::peak() const { return static_cast<std::size_t>(metered_thread.peak); }

}  // namespace quorvel::test

using quorvel::test::metered_new;
using quorvel::test::metered_aligned_new;
using quorvel::test::metered_free;

void* operator new(std::size_t size) { return metered_new(size); }
void* operator new[](std::size_t size) { return metered_new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return metered_new(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return metered_new(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t size, std::align_val_t align) { return metered_aligned_new(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return metered_aligned_new(size, align); }
void operator delete(void* p) noexcept { metered_free(p); }
void operator delete[](void* p) noexcept { metered_free(p); }
void operator delete(void* p, std::size_t) noexcept { metered_free(p); }
void operator delete[](void* p, std::size_t) noexcept { metered_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { metered_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { metered_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { metered_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { metered_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { metered_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { metered_free(p); }
