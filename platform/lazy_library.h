// Libraries that some roles never use are loaded at their first call instead of at start: the
// build gives each of their functions a small entry of ours (cmake/lazy_library.cmake) whose
// first call loads the library and binds the entry to the real function. The backend so never
// maps the window toolkit, and maps the inference library only when a cut-out first runs.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace quorvel::platform {

struct LazyLibrary {
  const char* soname;            // the library as the dynamic loader finds it
  const char* const* symbols;    // the functions used from it, in entry order
  std::size_t count;
  void** slots;                  // where each entry jumps; the library's own address once bound
  void* handle = nullptr;        // set on first load
};

// Loads `library` if not yet loaded and binds entry `index`; answers the function's address.
// A library or function that cannot be found ends the process with a message: the program was
// built against it, so nothing sensible can follow.
void* resolve_lazy_symbol(LazyLibrary& library, unsigned index) noexcept;

// Loads `library` and answers the listed functions it does not have (none when the build and
// the installed library agree).
std::vector<std::string> missing_lazy_symbols(LazyLibrary& library);

// Whether `soname` is loaded in this process (without loading it).
bool library_loaded(const char* soname);

}  // namespace quorvel::platform
