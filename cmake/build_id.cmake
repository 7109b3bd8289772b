# The build id names this exact program build: it ends the site fingerprint, so a
# backend of another build is never taken for ours. It is refreshed on every build
# but the generated file only changes when the sources or the commit do.
set(QUORVEL_BUILD_ID_SOURCE ${QUORVEL_GENERATED}/build_id.cpp)
add_custom_target(build_id
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DOUT=${QUORVEL_BUILD_ID_SOURCE}
          -P ${CMAKE_SOURCE_DIR}/cmake/make_build_id.cmake
  BYPRODUCTS ${QUORVEL_BUILD_ID_SOURCE}
  COMMENT "Refreshing the build id")
