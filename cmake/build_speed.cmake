# Build-time settings: precompiled headers, the compiler cache, the linker and the test
# program's unity batches. They act on targets, never on file lists, so the folder globs stay
# the only place that names sources.

# The compiler cache only reuses results of a compile that uses a precompiled header when it may
# ignore the header's macro and time stamps. Set it here, so a fresh machine needs no ccache.conf;
# the sloppiness already configured is kept.
if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache$")
  execute_process(COMMAND ${CMAKE_CXX_COMPILER_LAUNCHER} --get-config sloppiness
                  OUTPUT_VARIABLE quorvel_sloppiness OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  string(REPLACE " " "" quorvel_sloppiness "${quorvel_sloppiness}")
  string(REPLACE "," ";" quorvel_sloppiness "${quorvel_sloppiness}")
  list(APPEND quorvel_sloppiness pch_defines time_macros)
  list(REMOVE_DUPLICATES quorvel_sloppiness)
  list(REMOVE_ITEM quorvel_sloppiness "")
  string(REPLACE ";" "," quorvel_sloppiness "${quorvel_sloppiness}")
  foreach(lang C CXX)
    set(CMAKE_${lang}_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=${quorvel_sloppiness}
        ${CMAKE_${lang}_COMPILER_LAUNCHER})
  endforeach()
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # Lets the cache's preprocessor mode see which precompiled header a compile used.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fpch-preprocess>)
endif()

# lld links the large test program and the link checks several times faster than GNU ld.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld QUORVEL_HAVE_LLD)
if(QUORVEL_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# The headers nearly every file of a library reads: parsed once per library instead of once per file.
set(QUORVEL_PCH_STD <algorithm> <array> <atomic> <chrono> <cstdint> <filesystem> <functional> <map> <memory>
    <mutex> <optional> <set> <string> <string_view> <thread> <utility> <vector>)
set(QUORVEL_PCH_JSON <nlohmann/json.hpp>)

# quorvel_precompile(TARGET HEADER...): TARGET's files all start from one precompiled HEADER set.
function(quorvel_precompile target)
  target_precompile_headers(${target} PRIVATE ${ARGN})
endfunction()
