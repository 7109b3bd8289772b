# Run with cmake -P: lays out the site folder afresh and writes its ZIP archive.
#   -DSOURCE_DIR=<repo> -DSITE_DIR=<out folder> -DVERSION_JSON=<file> [-DZIP_FILE=<archive>]
#
# Where a file of web/ is served (the page asks for files by their bare name, so the
# source folders are for people, not for the page):
#   - a file below a folder named in KEPT_FOLDERS keeps the path from that folder on:
#     web/jobs/sounds/complete.mp3 -> sounds/complete.mp3;
#   - a script part, a file named <digits>-<name>.js inside a folder F, is one piece of
#     the served script F.js; the pieces are joined in name order:
#     web/workspace/app/10-state.js + 20-queue.js -> app.js;
#   - any other file is served at the site root under its own name: web/jobs/x.js -> x.js.
# Names starting with "." (editor and system files) and notes for developers (*.md) are
# left out. backend/workflows/*.json
# go to workflows/ with their folders, backend/maintenance/runtime_components.json to the root, and
# version.json is generated. Two sources that would
# be served under one name stop the build.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/page_bundles.cmake)
set(KEPT_FOLDERS sounds demo-assets)

foreach(var SOURCE_DIR SITE_DIR VERSION_JSON)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "assemble_site.cmake needs -D${var}=...")
  endif()
endforeach()

set(served_names "")
# claim(NAME SOURCE [FILE]): records that SOURCE (copied from FILE when given) is served as
# NAME, failing on a second claim of the same name.
function(claim name source)
  string(MD5 key "${name}")
  if(DEFINED served_${key}_source)
    message(FATAL_ERROR "site name clash: ${served_${key}_source} and ${source} would both be served as ${name}")
  endif()
  set(served_${key}_source "${source}" PARENT_SCOPE)
  set(served_${key}_from "${ARGN}" PARENT_SCOPE)
  set(served_names ${served_names} "${name}" PARENT_SCOPE)
endfunction()

# First pass: decide every served name and its sources, before anything is written.
file(GLOB_RECURSE web_files LIST_DIRECTORIES false RELATIVE ${SOURCE_DIR}/web ${SOURCE_DIR}/web/*)
list(SORT web_files)
set(part_groups "")
foreach(rel IN LISTS web_files)
  string(REPLACE "/" ";" parts "${rel}")
  set(hidden FALSE)
  foreach(p IN LISTS parts)
    if(p MATCHES "^\\.")
      set(hidden TRUE)
    endif()
  endforeach()
  if(hidden OR rel MATCHES "\\.md$")
    continue()
  endif()
  list(LENGTH parts depth)
  math(EXPR last "${depth} - 1")
  list(GET parts ${last} base)

  # The first kept folder on the path decides where the file goes.
  set(kept_at -1)
  if(depth GREATER 1)
    math(EXPR dir_last "${depth} - 2")
    foreach(i RANGE 0 ${dir_last})
      list(GET parts ${i} p)
      if(kept_at EQUAL -1 AND p IN_LIST KEPT_FOLDERS)
        set(kept_at ${i})
      endif()
    endforeach()
  endif()

  if(NOT kept_at EQUAL -1)
    list(SUBLIST parts ${kept_at} -1 tail)
    string(REPLACE ";" "/" served "${tail}")
    claim("${served}" "web/${rel}" "web/${rel}")
  elseif(depth GREATER 1 AND base MATCHES "^[0-9]+-.+\\.js$")
    # A script part: grouped by its folder; the group claims its name below.
    get_filename_component(folder "${rel}" DIRECTORY)
    string(MD5 gkey "${folder}")
    if(NOT DEFINED group_${gkey}_folder)
      set(group_${gkey}_folder "${folder}")
      list(APPEND part_groups "${gkey}")
    endif()
    list(APPEND group_${gkey}_parts "web/${rel}")
  else()
    claim("${base}" "web/${rel}" "web/${rel}")
  endif()
endforeach()

foreach(gkey IN LISTS part_groups)
  get_filename_component(folder_name "${group_${gkey}_folder}" NAME)
  set(served "${folder_name}.js")
  claim("${served}" "the parts in web/${group_${gkey}_folder}/")
  string(MD5 key "${served}")
  list(SORT group_${gkey}_parts)
  set(served_${key}_parts ${group_${gkey}_parts})
endforeach()

claim("version.json" "the generated version.json" "${VERSION_JSON}")
if(EXISTS ${SOURCE_DIR}/backend/maintenance/runtime_components.json)
  claim("runtime_components.json" "backend/maintenance/runtime_components.json" "backend/maintenance/runtime_components.json")
endif()

set(workflow_files "")
if(EXISTS ${SOURCE_DIR}/backend/workflows)
  file(GLOB_RECURSE workflow_files LIST_DIRECTORIES false RELATIVE ${SOURCE_DIR}/backend/workflows
       ${SOURCE_DIR}/backend/workflows/*.json)
  list(SORT workflow_files)
  foreach(rel IN LISTS workflow_files)
    claim("workflows/${rel}" "backend/workflows/${rel}" "backend/workflows/${rel}")
  endforeach()
endif()

# Second pass: write the folder.
file(REMOVE_RECURSE ${SITE_DIR})
file(MAKE_DIRECTORY ${SITE_DIR})
foreach(name IN LISTS served_names)
  string(MD5 key "${name}")
  get_filename_component(dir "${SITE_DIR}/${name}" DIRECTORY)
  file(MAKE_DIRECTORY "${dir}")
  if(DEFINED served_${key}_parts)
    # Each part ends with a line break, so a closing comment never swallows the next part.
    file(WRITE "${SITE_DIR}/${name}" "")
    foreach(part IN LISTS served_${key}_parts)
      file(READ "${SOURCE_DIR}/${part}" text)
      if(NOT text STREQUAL "" AND NOT text MATCHES "\n$")
        string(APPEND text "\n")
      endif()
      file(APPEND "${SITE_DIR}/${name}" "${text}")
    endforeach()
  elseif(IS_ABSOLUTE "${served_${key}_from}")
    file(COPY_FILE "${served_${key}_from}" "${SITE_DIR}/${name}")
  else()
    file(COPY_FILE "${SOURCE_DIR}/${served_${key}_from}" "${SITE_DIR}/${name}")
  endif()
endforeach()

# Adjacent page scripts, and adjacent style sheets, are fetched as one file (cmake/page_bundles.cmake).
quorvel_bundle_page_files("${SITE_DIR}")

if(NOT DEFINED ZIP_FILE)
  return()
endif()
file(REMOVE ${ZIP_FILE})
# Sorted member names keep the archive the same for the same inputs.
file(GLOB_RECURSE members RELATIVE ${SITE_DIR} ${SITE_DIR}/*)
list(SORT members)
execute_process(COMMAND zip -X -q -D ${ZIP_FILE} ${members}
                WORKING_DIRECTORY ${SITE_DIR} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "zip failed (${rc})")
endif()
