# ambrel_layer(TARGET DIR <dirs under src/> INCLUDES <dirs it may include>
#              SOURCES <.cpp files> [HEADERS <more files>] DEPS <libraries>
#              [GLIB] [DESKTOP])
#
# Declares a layer's static library. What its objects include is checked
# when they compile (`ambrel_layer_check`): the headers of src/ that they
# may include are those of the layer's own directories (DIR: one or more
# folders under src/, not their subfolders) and of the INCLUDES directories;
# the desktop's headers (`ambrel_glib_include_dirs`,
# `ambrel_desktop_include_dirs`: GLib, GIO, libsecret; GTK, WebKitGTK,
# AppIndicator, cairo...) only a layer marked DESKTOP, and those of GLib and
# libsecret alone a layer marked GLIB. HEADERS are listed with the library
# (for IDEs); a header is checked where a source includes it.
function(ambrel_layer target)
  cmake_parse_arguments(L "DESKTOP;GLIB" "" "DIR;INCLUDES;SOURCES;HEADERS;DEPS" ${ARGN})
  add_library(${target} STATIC ${L_SOURCES} ${L_HEADERS})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${L_DEPS})
  target_compile_options(${target} PRIVATE -Wshadow)
  set(flags)
  foreach(flag GLIB DESKTOP)
    if(L_${flag})
      list(APPEND flags ${flag})
    endif()
  endforeach()
  set_property(GLOBAL PROPERTY ambrel_layer_rules_${target} "DIR;${L_DIR};INCLUDES;${L_INCLUDES};${flags}")
  ambrel_layer_check(${target} LAYER ${target})
  ambrel_unity(${target})
endfunction()

# ambrel_layer_check(TARGET LAYER <layer>): the objects of TARGET (the layer
# itself, or a program made of the layer's folder) keep <layer>'s rules.
# Their compile command runs under cmake/layer_check.py, which reads the
# dependency file the compiler writes (-MD: every file the preprocessor
# opened, whatever the spelling of the include) and fails the compile, with
# the chain of includes, when one is against the rules; the object is
# removed, so the next build tries again. A new forbidden include thus fails
# the build that makes it. Python's start and the reading add some tens of
# milliseconds of CPU to each object (docs/engine.md).
function(ambrel_layer_check target)
  cmake_parse_arguments(C "" "LAYER" "" ${ARGN})
  get_property(rules GLOBAL PROPERTY ambrel_layer_rules_${C_LAYER})
  cmake_parse_arguments(R "DESKTOP;GLIB" "" "DIR;INCLUDES" ${rules})
  get_property(python GLOBAL PROPERTY ambrel_layer_check_python)
  if(NOT python)
    # The interpreter itself, not a wrapper in front of it (pyenv's shims
    # take ten times as long to start).
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
    execute_process(COMMAND ${Python3_EXECUTABLE} -c "import sys; print(sys.executable)"
      OUTPUT_VARIABLE python OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    set_property(GLOBAL PROPERTY ambrel_layer_check_python ${python})
  endif()
  set(command ${python} -S ${ambrel_layer_check_script} --layer ${C_LAYER}
    --root ${PROJECT_SOURCE_DIR}/src)
  foreach(dir ${R_DIR} ${R_INCLUDES})
    list(APPEND command --allow ${dir})
  endforeach()
  set(refused)
  if(NOT R_DESKTOP)
    set(refused ${ambrel_desktop_include_dirs})
    if(NOT R_GLIB)
      list(APPEND refused ${ambrel_glib_include_dirs})
    else()
      list(REMOVE_ITEM refused ${ambrel_glib_include_dirs})
    endif()
  endif()
  # The compiler's own folders (/usr/include/x86_64-linux-gnu is among
  # GTK's) hold the standard headers.
  list(REMOVE_ITEM refused ${CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES} /usr/include /usr/local/include)
  list(REMOVE_DUPLICATES refused)
  list(SORT refused)
  foreach(dir ${refused})
    list(APPEND command --refuse ${dir})
  endforeach()
  list(APPEND command --)
  get_target_property(launcher ${target} CXX_COMPILER_LAUNCHER)
  if(launcher)
    list(APPEND command ${launcher})
  endif()
  set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER "${command}")
endfunction()

set(ambrel_layer_check_script ${CMAKE_CURRENT_LIST_DIR}/layer_check.py)

# ambrel_unity(TARGET): a unity build of TARGET when AMBREL_UNITY_BUILD is on
# (top CMakeLists.txt).
function(ambrel_unity target)
  if(AMBREL_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON)
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
endfunction()
