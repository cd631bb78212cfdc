# Assembles the organizer page: the frame desktop/page/Quiltarium.html with the
# page's script modules put in at its two places, in the order given.
#   cmake -DFRAME=<frame> -DMODULE_DIR=<folder> -DGLOBALS=<a,b,...>
#         -DORGANIZER=<c,d,...> -DOUTPUT=<page> -P assemble.cmake
# GLOBALS replace the line "/* page modules: globals */" (top level of the page's
# script); ORGANIZER replace "/* page modules: organizer */" (inside the closure of
# the organizer). Each module is put between "// ==== <name> ====" and
# "// ==== end <name> ====", with a blank line between modules. A frame that
# holds "@ROTATION_LIMIT@" gets -DROTATION_LIMIT=<bytes> there (the largest file
# the service rotates). The page is rewritten only when its text changes.
cmake_minimum_required(VERSION 3.25)

function(modules_text names indent result)
  string(REPLACE "," ";" names "${names}")
  set(text "")
  set(first TRUE)
  foreach(name IN LISTS names)
    set(file "${MODULE_DIR}/${name}.js")
    if(NOT EXISTS "${file}")
      message(FATAL_ERROR "The page module ${file} is missing")
    endif()
    file(READ "${file}" body)
    if(NOT body MATCHES "\n$")
      string(APPEND body "\n")
    endif()
    if(NOT first)
      string(APPEND text "\n")
    endif()
    set(first FALSE)
    string(APPEND text "${indent}// ==== ${name} ====\n${body}${indent}// ==== end ${name} ====\n")
  endforeach()
  set(${result} "${text}" PARENT_SCOPE)
endfunction()

function(put_in page_var marker text)
  set(page "${${page_var}}")
  string(FIND "${page}" "${marker}" at)
  string(FIND "${page}" "${marker}" last REVERSE)
  if(at EQUAL -1 OR NOT at EQUAL last)
    message(FATAL_ERROR "The page frame must hold the line \"${marker}\" exactly once")
  endif()
  string(LENGTH "${marker}" length)
  math(EXPR after "${at} + ${length}")
  string(SUBSTRING "${page}" 0 ${at} before)
  string(SUBSTRING "${page}" ${after} -1 rest)
  set(${page_var} "${before}${text}${rest}" PARENT_SCOPE)
endfunction()

file(READ "${FRAME}" page)
string(FIND "${page}" "@ROTATION_LIMIT@" limit_at)
if(NOT limit_at EQUAL -1)
  if(NOT ROTATION_LIMIT MATCHES "^[1-9][0-9]*$")
    message(FATAL_ERROR "The page frame asks for the rotation limit: give -DROTATION_LIMIT=<bytes>")
  endif()
  string(REPLACE "@ROTATION_LIMIT@" "${ROTATION_LIMIT}" page "${page}")
endif()
modules_text("${GLOBALS}" "" globals)
modules_text("${ORGANIZER}" "  " organizer)
put_in(page "/* page modules: globals */\n" "${globals}")
put_in(page "/* page modules: organizer */\n" "${organizer}")
file(WRITE "${OUTPUT}.new" "${page}")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
