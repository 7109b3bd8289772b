# Included by assemble_site.cmake. The page loads its classic scripts one after another and its
# style sheets before the first frame; each file costs the browser a request of its own (and its
# main thread the setting up of one), and the last script decides when the page can run.
# quorvel_bundle_page_files() therefore rewrites the site's index.html so that a run of adjacent
# page scripts, or of adjacent style sheets, is fetched as one file:
#   - a run is a sequence of lines that are each exactly <script src="NAME.js?v=TAG"></script>,
#     or each exactly <link rel="stylesheet" href="NAME.css?v=TAG"> (a local name), with only
#     blank lines and one-line HTML comments between them; a line of the other kind ends it;
#   - the run's files, in their order, are written to page-N.js or page-N.css (N counts the
#     bundles of each kind from 1), each after a comment naming it; a script part is followed by
#     a line holding ";", so two parts can never merge into one expression;
#   - the run's first tag becomes <script src="page-N.js?v=TAG" data-parts="NAME.js ...">, or
#     <link rel="stylesheet" href="page-N.css?v=TAG" data-parts="NAME.css ...">, the comments of
#     the run stay in their order after it, the other tags go;
#   - a script whose first statement is a "use strict" directive is never joined (it would lose
#     or lend its strict mode), nor a sheet holding @import or @charset (they only count at the
#     start of a sheet), nor a file missing from the site; each ends the run, and a run of one
#     file stays as it was.
# The order of execution and of the cascade is unchanged: the joined scripts run at the place of
# the run, one after another, in one global scope as before, and the joined sheets' rules keep
# their order. The original files stay in the site as well. What does change: an error thrown
# while a joined script runs, or a top-level name declared twice, stops the rest of its bundle
# (the page's scripts throw nothing at load and share no top-level name), a sheet left with an
# open block would take in the start of the next one, and a member edited by hand in an
# installed site is not seen until the site is built again.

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

function(quorvel_bundle_page_files site_dir)
  set(index "${site_dir}/index.html")
  if(NOT EXISTS "${index}")
    return()
  endif()
  file(READ "${index}" rest)
  set(out "")
  set(bundles_js 0)
  set(bundles_css 0)
  # The open run: its kind (js or css), its file names, its first tag's version tag, and the
  # lines of the run that are kept (comments and blank lines) in their order.
  set(run_kind "")
  set(run_names "")
  set(run_tag "")
  set(run_kept "")
  set(run_text "")  # the run's lines as they were, for a run of one file

  # Writes the open run to `out` (a bundle when it holds two files or more) and closes it.
  macro(flush_run)
    list(LENGTH run_names count)
    if(count GREATER 1)
      math(EXPR bundles_${run_kind} "${bundles_${run_kind}} + 1")
      set(bundle_name "page-${bundles_${run_kind}}.${run_kind}")
      if(EXISTS "${site_dir}/${bundle_name}")
        message(FATAL_ERROR "site name clash: ${bundle_name} is a page file and a bundle of page files")
      endif()
      file(WRITE "${site_dir}/${bundle_name}" "")
      foreach(name IN LISTS run_names)
        file(READ "${site_dir}/${name}" part)
        if(NOT part STREQUAL "" AND NOT part MATCHES "\n$")
          string(APPEND part "\n")
        endif()
        if(run_kind STREQUAL "js")
          file(APPEND "${site_dir}/${bundle_name}" "// ${name}\n${part};\n")
        else()
          file(APPEND "${site_dir}/${bundle_name}" "/* ${name} */\n${part}")
        endif()
      endforeach()
      string(REPLACE ";" " " parts "${run_names}")
      if(run_kind STREQUAL "js")
        string(APPEND out "<script src=\"${bundle_name}?v=${run_tag}\" data-parts=\"${parts}\"></script>\n${run_kept}")
      else()
        string(APPEND out "<link rel=\"stylesheet\" href=\"${bundle_name}?v=${run_tag}\" data-parts=\"${parts}\">\n${run_kept}")
      endif()
    else()
      string(APPEND out "${run_text}")
    endif()
    set(run_kind "")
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

    set(kind "")
    if(line MATCHES "^<script src=\"([A-Za-z0-9_.-]+\\.js)\\?v=([0-9a-f]+)\"></script>$")
      set(name "${CMAKE_MATCH_1}")
      set(tag "${CMAKE_MATCH_2}")
      if(EXISTS "${site_dir}/${name}")
        file(READ "${site_dir}/${name}" text)
        quorvel_script_is_strict("${text}" strict)
        if(NOT strict)
          set(kind js)
        endif()
      endif()
    elseif(line MATCHES "^<link rel=\"stylesheet\" href=\"([A-Za-z0-9_.-]+\\.css)\\?v=([0-9a-f]+)\">$")
      set(name "${CMAKE_MATCH_1}")
      set(tag "${CMAKE_MATCH_2}")
      if(EXISTS "${site_dir}/${name}")
        file(READ "${site_dir}/${name}" text)
        # @import and @charset only count at the start of a sheet.
        if(NOT text MATCHES "@(import|charset)")
          set(kind css)
        endif()
      endif()
    endif()

    if(NOT kind STREQUAL "" AND NOT kind STREQUAL run_kind)
      flush_run()
    endif()
    if(NOT kind STREQUAL "")
      if(run_names STREQUAL "")
        set(run_kind "${kind}")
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
