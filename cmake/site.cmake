# Assembles the site folder (page files, workflow templates, version.json) into
# ${CMAKE_BINARY_DIR}/site, zips it and embeds the archive bytes in the program.
# cmake/assemble_site.cmake holds the rule for where each file of web/ is served.
configure_file(${CMAKE_SOURCE_DIR}/cmake/version.json.in ${QUORVEL_GENERATED}/version.json @ONLY)

file(GLOB_RECURSE QUORVEL_SITE_INPUTS CONFIGURE_DEPENDS
     ${CMAKE_SOURCE_DIR}/web/* ${CMAKE_SOURCE_DIR}/backend/workflows/*
     ${CMAKE_SOURCE_DIR}/backend/maintenance/runtime_components.json)
# The list of input names is a dependency of its own: a removed or renamed page file
# re-runs the configure step (CONFIGURE_DEPENDS), which rewrites this list, and the
# site is assembled again although no remaining input is newer than the archive.
string(REPLACE ";" "\n" QUORVEL_SITE_INPUT_LIST "${QUORVEL_SITE_INPUTS}")
file(CONFIGURE OUTPUT ${QUORVEL_GENERATED}/site_inputs.txt CONTENT "${QUORVEL_SITE_INPUT_LIST}\n" @ONLY)
set(QUORVEL_SITE_DIR ${CMAKE_BINARY_DIR}/site)
set(QUORVEL_SITE_ZIP ${CMAKE_BINARY_DIR}/site.zip)
set(QUORVEL_SITE_ASM ${QUORVEL_GENERATED}/site_archive.S)

add_custom_command(
  OUTPUT ${QUORVEL_SITE_ZIP}
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DSITE_DIR=${QUORVEL_SITE_DIR}
          -DVERSION_JSON=${QUORVEL_GENERATED}/version.json -DZIP_FILE=${QUORVEL_SITE_ZIP}
          -P ${CMAKE_SOURCE_DIR}/cmake/assemble_site.cmake
  DEPENDS ${QUORVEL_SITE_INPUTS} ${QUORVEL_GENERATED}/site_inputs.txt ${QUORVEL_GENERATED}/version.json
          ${CMAKE_SOURCE_DIR}/cmake/assemble_site.cmake ${CMAKE_SOURCE_DIR}/cmake/page_bundles.cmake
  COMMENT "Assembling and zipping the site folder"
  VERBATIM)
add_custom_target(site_archive DEPENDS ${QUORVEL_SITE_ZIP})

quorvel_embed_file(quorvel_site_zip ${QUORVEL_SITE_ZIP} ${QUORVEL_SITE_ASM})
