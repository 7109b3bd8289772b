# Included by assemble_site.cmake. The page loads its classic scripts one after another; each
# file costs the browser a request of its own, and the last of them decides when the page can
# run. quorvel_bundle_page_scripts() therefore rewrites the site's index.html so that a run of
# adjacent page scripts is fetched as one file:
#   - a run is a sequence of lines that are each exactly <script src="NAME.js?v=TAG"></script>
#     (a local name), with only blank lines and one-line HTML comments between them;
#   - the run's scripts, in their order, are written to page-N.js (N counts the bundles of the
#     page from 1), each after a comment naming it and followed by a line holding ";", so two
#     parts can never merge into one expression;
#   - the run's first tag becomes <script src="page-N.js?v=TAG" data-parts="NAME.js ...">, the
#     comments of the run stay in their order after it, the other tags go;
#   - a script whose first statement is a "use strict" directive is never joined (it would lose
#     or lend its strict mode), nor is a script missing from the site; either ends the run, and
#     a run of one script stays as it was.
# The order of execution is unchanged: the joined scripts run at the place of the run, one after
# another, in one global scope as before. The original files stay in the site as well. What does
# change: an error thrown while a joined script runs, or a top-level name declared twice, stops
# the rest of its bundle (the page's scripts throw nothing at load and share no top-level name),
# and a member edited by hand in an installed site is not seen until the site is built again.

# Sets `out` to what follows the first `marker` in `text`, or to nothing without one.
function(_quorvel_after text marker out)
  string(FIND "${text}" "${marker}" at)
  if(at EQUAL -1)
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  string(LENGTH "${marker}" length)
  math(EXPR at "${at} + ${length}")
  string(SUBSTRING "${text}" ${at} -1 rest)
  set(${out} "${rest}" PARENT_SCOPE)
endfunction()

# Sets `out` to TRUE when the text's first statement, after white space and comments, is a
# "use strict" directive.
function(quorvel_script_is_strict text out)
  set(rest "${text}")
  while(TRUE)
    if(rest MATCHES "^[ \t\r\n]+")
      string(REGEX REPLACE "^[ \t\r\n]+" "" rest "${rest}")
    elseif(rest MATCHES "^//")
      _quorvel_after("${rest}" "\n" rest)
    elseif(rest MATCHES "^/\\*")
      _quorvel_after("${rest}" "*/" rest)
    else()
      break()
    endif()
  endwhile()
  if(rest MATCHES "^('use strict'|\"use strict\")")
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

function(quorvel_bundle_page_scripts site_dir)
  set(index "${site_dir}/index.html")
  if(NOT EXISTS "${index}")
    return()
  endif()
  file(READ "${index}" rest)
  set(out "")
  set(bundles 0)
  # The open run: its script names, its first tag's version tag, and the lines of the run
  # that are kept (comments and blank lines) in their order.
  set(run_names "")
  set(run_tag "")
  set(run_kept "")
  set(run_text "")  # the run's lines as they were, for a run of one script

  # Writes the open run to `out` (a bundle when it holds two scripts or more) and closes it.
  macro(flush_run)
    list(LENGTH run_names count)
    if(count GREATER 1)
      math(EXPR bundles "${bundles} + 1")
      set(bundle_name "page-${bundles}.js")
      if(EXISTS "${site_dir}/${bundle_name}")
        message(FATAL_ERROR "site name clash: ${bundle_name} is a page file and a bundle of page scripts")
      endif()
      file(WRITE "${site_dir}/${bundle_name}" "")
      foreach(name IN LISTS run_names)
        file(READ "${site_dir}/${name}" part)
        if(NOT part STREQUAL "" AND NOT part MATCHES "\n$")
          string(APPEND part "\n")
        endif()
        file(APPEND "${site_dir}/${bundle_name}" "// ${name}\n${part};\n")
      endforeach()
      string(REPLACE ";" " " parts "${run_names}")
      string(APPEND out "<script src=\"${bundle_name}?v=${run_tag}\" data-parts=\"${parts}\"></script>\n${run_kept}")
    else()
      string(APPEND out "${run_text}")
    endif()
    set(run_names "")
    set(run_tag "")
    set(run_kept "")
    set(run_text "")
  endmacro()

  while(NOT rest STREQUAL "")
    string(FIND "${rest}" "\n" eol)
    if(eol EQUAL -1)
      set(line "${rest}")
      set(rest "")
      set(newline "")
    else()
      string(SUBSTRING "${rest}" 0 ${eol} line)
      math(EXPR eol "${eol} + 1")
      string(SUBSTRING "${rest}" ${eol} -1 rest)
      set(newline "\n")
    endif()

    set(joinable FALSE)
    if(line MATCHES "^<script src=\"([A-Za-z0-9_.-]+\\.js)\\?v=([0-9a-f]+)\"></script>$")
      set(name "${CMAKE_MATCH_1}")
      set(tag "${CMAKE_MATCH_2}")
      if(EXISTS "${site_dir}/${name}")
        file(READ "${site_dir}/${name}" text)
        quorvel_script_is_strict("${text}" strict)
        if(NOT strict)
          set(joinable TRUE)
        endif()
      endif()
    endif()

    if(joinable)
      if(run_names STREQUAL "")
        set(run_tag "${tag}")
      endif()
      list(APPEND run_names "${name}")
      string(APPEND run_text "${line}${newline}")
    elseif(NOT run_names STREQUAL "" AND line MATCHES "^[ \t]*(<!--([^-]|-[^-])*-->)?[ \t]*$")
      string(APPEND run_kept "${line}${newline}")
      string(APPEND run_text "${line}${newline}")
    else()
      flush_run()
      string(APPEND out "${line}${newline}")
    endif()
  endwhile()
  flush_run()
  file(WRITE "${index}" "${out}")
endfunction()
