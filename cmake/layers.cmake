# ambrel_layer(TARGET DIR <dirs under src/> INCLUDES <dirs it may include>
#              SOURCES <.cpp files> [HEADERS <more files>] DEPS <libraries>
#              [DESKTOP])
#
# Declares a layer's static library. Every .cpp, .hpp and .h file of the
# layer's directories (DIR: one or more folders under src/, not their
# subfolders), the SOURCES and the HEADERS given may include only headers of
# those directories and of the INCLUDES directories; anything else stops the
# configuration, so the dependency order holds. Only a layer marked DESKTOP
# may include the desktop's headers (GTK, GLib, WebKitGTK, AppIndicator...;
# `ambrel_desktop_header_prefixes`). See `ambrel_layer_violations` for what
# counts as an include.
function(ambrel_layer target)
  cmake_parse_arguments(L "DESKTOP" "" "DIR;INCLUDES;SOURCES;HEADERS;DEPS" ${ARGN})
  set(desktop)
  if(L_DESKTOP)
    set(desktop DESKTOP)
  endif()
  ambrel_layer_violations(violations
    ROOT ${PROJECT_SOURCE_DIR}/src DIRS ${L_DIR} INCLUDES ${L_INCLUDES}
    FILES ${L_SOURCES} ${L_HEADERS} ${desktop})
  if(violations)
    list(JOIN violations "\n" text)
    message(FATAL_ERROR "The layer ${target} (src/${L_DIR}) includes against the layer order:\n${text}")
  endif()
  add_library(${target} STATIC ${L_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${L_DEPS})
  target_compile_options(${target} PRIVATE -Wshadow)
  ambrel_unity(${target})
endfunction()

# ambrel_unity(TARGET): a unity build of TARGET when AMBREL_UNITY_BUILD is on
# (top CMakeLists.txt).
function(ambrel_unity target)
  if(AMBREL_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON)
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
endfunction()

# The first folders (or file names) of the desktop's headers: GTK, GDK,
# GLib, GIO, WebKitGTK and its JavaScriptCore, libsoup, AppIndicator, cairo.
# Only a layer marked DESKTOP includes them; libsecret's own header, which
# pulls GLib in, is the keyring's and not among them.
set(ambrel_desktop_header_prefixes gtk gdk glib gio gobject webkit jsc libsoup libayatana cairo pango atk)

# ambrel_layer_violations(<out> ROOT <src dir> DIRS <layer's dirs>
#                         INCLUDES <allowed dirs> [FILES <more files>]
#                         [DESKTOP])
#
# Sets <out> to one line per include of the scanned files (every .cpp, .hpp
# and .h directly in ROOT/<dir> for each of DIRS, and FILES) that names a
# header outside the allowed directories (DIRS and INCLUDES, each a folder
# relative to ROOT; a folder allows itself only, not its subfolders). Empty
# when the layer keeps its order. Usable from `cmake -P`
# (tests/cmake/layer_check_test.cmake).
#
# Every preprocessor include line counts, whatever the spacing
# (`#include`, `  #  include`), in either form:
# - "path": resolved as the compiler does, beside the including file first
#   (so a header of the same folder, or "../x.hpp", is the file it names),
#   then under ROOT when its first folder is a folder of ROOT;
# - <path>: under ROOT when its first folder is a folder of ROOT (ROOT is on
#   the include path, ahead of the system's headers).
# A desktop header (its path begins with one of
# `ambrel_desktop_header_prefixes`, in either form) counts as a violation
# unless DESKTOP is given. Other headers (the standard library, system and
# third-party headers, the tests' support) are not the layers' business. An include of a macro
# (`#include SOME_HEADER`) cannot be checked and counts as a violation, as
# does a file under ROOT's parent reached with "..".
function(ambrel_layer_violations out)
  cmake_parse_arguments(C "DESKTOP" "ROOT" "DIRS;INCLUDES;FILES" ${ARGN})
  list(JOIN ambrel_desktop_header_prefixes "|" desktop_prefixes)
  cmake_path(NORMAL_PATH C_ROOT)
  string(REGEX REPLACE "/$" "" root "${C_ROOT}")
  file(GLOB ours LIST_DIRECTORIES true RELATIVE ${root} ${root}/*)
  set(top)
  foreach(entry ${ours})
    if(IS_DIRECTORY ${root}/${entry})
      list(APPEND top ${entry})
    endif()
  endforeach()

  set(files ${C_FILES})
  foreach(dir ${C_DIRS})
    file(GLOB found ${root}/${dir}/*.cpp ${root}/${dir}/*.hpp ${root}/${dir}/*.h)
    list(APPEND files ${found})
  endforeach()
  list(REMOVE_DUPLICATES files)
  list(SORT files)
  set(allowed ${C_DIRS} ${C_INCLUDES})
  list(JOIN allowed ", " allowed_text)

  set(violations)
  foreach(f ${files})
    get_filename_component(here ${f} DIRECTORY)
    file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include")
    foreach(line ${lines})
      if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"")
        set(path ${CMAKE_MATCH_1})
        set(quoted TRUE)
      elseif(line MATCHES "^[ \t]*#[ \t]*include[ \t]*<([^>]+)>")
        set(path ${CMAKE_MATCH_1})
        set(quoted FALSE)
      elseif(line MATCHES "^[ \t]*#[ \t]*include[ \t]*[A-Za-z_]")
        list(APPEND violations "${f}: `${line}` includes a macro's header, which the layer check cannot follow")
        continue()
      else()
        continue()
      endif()
      if(NOT C_DESKTOP AND path MATCHES "^(${desktop_prefixes})")
        list(APPEND violations "${f}: `${line}` includes a desktop header, which only the desktop layer may use")
        continue()
      endif()
      set(resolved "")
      if(quoted AND EXISTS ${here}/${path})
        set(resolved ${here}/${path})
      else()
        string(REGEX REPLACE "/.*$" "" first "${path}")
        if(NOT first STREQUAL path AND first IN_LIST top)
          set(resolved ${root}/${path})
        endif()
      endif()
      if(resolved STREQUAL "")
        continue()
      endif()
      cmake_path(NORMAL_PATH resolved)
      cmake_path(IS_PREFIX root "${resolved}" NORMALIZE inside)
      if(NOT inside)
        # Only a file of our own folders can reach outside them with "..".
        cmake_path(IS_PREFIX root "${here}" NORMALIZE from_inside)
        if(from_inside)
          list(APPEND violations "${f}: `${line}` includes ${resolved}, outside ${root}")
        endif()
        continue()
      endif()
      cmake_path(RELATIVE_PATH resolved BASE_DIRECTORY ${root} OUTPUT_VARIABLE relative)
      cmake_path(GET relative PARENT_PATH dir)
      if(NOT dir IN_LIST allowed)
        list(APPEND violations "${f}: `${line}` includes a header of ${dir}, which may not be used here (allowed: ${allowed_text})")
      endif()
    endforeach()
  endforeach()
  set(${out} ${violations} PARENT_SCOPE)
endfunction()
