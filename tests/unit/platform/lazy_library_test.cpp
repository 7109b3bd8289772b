#include "platform/lazy_library.h"

#include <gtest/gtest.h>

#if defined(__x86_64__)
namespace quorvel::platform {
LazyLibrary& lazy_library_opencv();
}

namespace {

using quorvel::platform::lazy_library_opencv;
using quorvel::platform::missing_lazy_symbols;

// A list that names a function the installed library lacks would end the process at the
// first cut-out instead of failing here.
TEST(LazyLibrary, EveryListedOpenCvFunctionIsInTheInstalledLibrary) {
  EXPECT_EQ(missing_lazy_symbols(lazy_library_opencv()), std::vector<std::string>{});
  EXPECT_TRUE(quorvel::platform::library_loaded(lazy_library_opencv().soname));
}

TEST(LazyLibrary, AnUnloadedLibraryIsReportedAsSuch) {
  EXPECT_FALSE(quorvel::platform::library_loaded("libquorvel-never-installed.so.1"));
  EXPECT_TRUE(quorvel::platform::library_loaded("libc.so.6"));
}

}  // namespace
#endif
