#include "platform/lazy_library.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace quorvel::platform {
namespace {

std::mutex& load_mutex() {
  static std::mutex m;
  return m;
}

// RTLD_GLOBAL: the toolkit's own plug-ins expect its symbols in the global scope. Called with
// the load mutex held.
void* open_library(LazyLibrary& library) {
  if (library.handle) return library.handle;
  library.handle = dlopen(library.soname, RTLD_NOW | RTLD_GLOBAL);
  if (!library.handle) {
    std::fprintf(stderr, "羽澄 Quorvel: cannot load %s: %s\n", library.soname, dlerror());
    std::abort();
  }
  return library.handle;
}

}  // namespace

void* resolve_lazy_symbol(LazyLibrary& library, unsigned index) noexcept {
  std::lock_guard lock(load_mutex());
  void* handle = open_library(library);
  // Looked up through the handle, so the search never meets our own entry of the same name.
  void* target = dlsym(handle, library.symbols[index]);
  if (!target) {
    std::fprintf(stderr, "羽澄 Quorvel: %s has no %s\n", library.soname, library.symbols[index]);
    std::abort();
  }
  __atomic_store_n(&library.slots[index], target, __ATOMIC_RELEASE);
  return target;
}

std::vector<std::string> missing_lazy_symbols(LazyLibrary& library) {
  std::lock_guard lock(load_mutex());
  void* handle = open_library(library);
  std::vector<std::string> missing;
  for (std::size_t i = 0; i < library.count; ++i) {
    if (!dlsym(handle, library.symbols[i])) missing.emplace_back(library.symbols[i]);
  }
  return missing;
}

bool library_loaded(const char* soname) {
  void* handle = dlopen(soname, RTLD_NOW | RTLD_NOLOAD);
  if (!handle) return false;
  dlclose(handle);
  return true;
}

}  // namespace quorvel::platform
