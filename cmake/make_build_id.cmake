# Run with cmake -P: writes OUT with the commit and a digest of every source file, the
# page (web/ at any depth) and the site build rules included, so an edited page gives a
# new build id and with it a new site fingerprint.
execute_process(COMMAND git rev-parse --short=12 HEAD WORKING_DIRECTORY ${SOURCE_DIR}
                OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR commit STREQUAL "")
  set(commit "nogit")
endif()
cmake_policy(SET CMP0009 NEW)  # a script run alone sets no policies; links are not followed
file(GLOB_RECURSE sources ${SOURCE_DIR}/common/* ${SOURCE_DIR}/platform/* ${SOURCE_DIR}/backend/*
     ${SOURCE_DIR}/shell/* ${SOURCE_DIR}/app/* ${SOURCE_DIR}/web/* ${SOURCE_DIR}/cmake/*
     ${SOURCE_DIR}/CMakeLists.txt)
list(SORT sources)
set(all "")
foreach(f IN LISTS sources)
  file(SHA256 ${f} h)
  file(RELATIVE_PATH rel ${SOURCE_DIR} ${f})
  string(APPEND all "${rel}:${h};")
endforeach()
string(SHA256 digest "${all}")
string(SUBSTRING ${digest} 0 16 digest)
set(text "// Generated at build time.\n#include \"common/build_info.h\"\nstd::string_view quorvel::build_id() { return \"${commit}-${digest}\"; }\n")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT "${old}" STREQUAL "${text}")
  file(WRITE ${OUT} "${text}")
endif()
