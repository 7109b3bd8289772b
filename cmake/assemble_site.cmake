# Run with cmake -P: lays out the site folder afresh and writes its ZIP archive.
file(REMOVE_RECURSE ${SITE_DIR})
file(MAKE_DIRECTORY ${SITE_DIR})
file(GLOB web_entries ${SOURCE_DIR}/web/*)
foreach(entry IN LISTS web_entries)
  file(COPY ${entry} DESTINATION ${SITE_DIR})
endforeach()
if(EXISTS ${SOURCE_DIR}/backend/workflows)
  file(COPY ${SOURCE_DIR}/backend/workflows/ DESTINATION ${SITE_DIR}/workflows
       FILES_MATCHING PATTERN "*.json")
endif()
file(COPY ${VERSION_JSON} DESTINATION ${SITE_DIR})
file(REMOVE ${ZIP_FILE})
# Sorted member names keep the archive the same for the same inputs.
file(GLOB_RECURSE members RELATIVE ${SITE_DIR} ${SITE_DIR}/*)
list(SORT members)
execute_process(COMMAND zip -X -q -D ${ZIP_FILE} ${members}
                WORKING_DIRECTORY ${SITE_DIR} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "zip failed (${rc})")
endif()
