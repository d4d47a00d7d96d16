# The layer check (cmake/layers.cmake, cmake/layer_check.py) on a small tree
# of its own, built for real:
#   cmake -DSOURCE_DIR=<repository> -DWORK_DIR=<scratch folder> [-DPYTHON=<interpreter>]
#         -P layer_check_test.cmake
# (PYTHON: the interpreter for the check, as the calling build found it;
# without it the tree looks for one itself.)
# The tree is laid out like src/ (common; the engine in collector, its sink
# in collector/records and the tool adapters in collector/tools; platform
# with libsecret and its desktop library with GTK; infra; the application's
# base, insights, sync and shell), each folder a layer declared with
# `ambrel_layer` as src/ declares it. It configures with the clean sources.
# Then, after the configuration, each case rewrites one source of the tree
# with a forbidden include in one spelling; one build (kept going past
# failures) must fail, with a message naming each case's file and the
# forbidden header, make the objects of every other source, and leave none
# of the refused objects (so the next build fails again); the restored tree
# builds. The check is the compiler's launcher, so an object compiled for
# the first time and one compiled again are judged alike: the tree is not
# built clean before the cases.
cmake_minimum_required(VERSION 3.25)

set(failures 0)
macro(fail text)
  message(SEND_ERROR "${text}")
  math(EXPR failures "${failures} + 1")
endmacro()

set(tree ${WORK_DIR}/tree)
set(src ${tree}/src)
file(REMOVE_RECURSE ${WORK_DIR})

# The headers of the tree.
file(WRITE ${src}/common/result.hpp "#pragma once\n")
file(WRITE ${src}/common/deep/inner.hpp "#pragma once\n")
file(WRITE ${src}/collector/store.hpp "#pragma once\n#include \"collector/records/records.hpp\"\n")
file(WRITE ${src}/collector/records/records.hpp "#pragma once\n#include \"common/result.hpp\"\n")
file(WRITE ${src}/platform/thread.hpp "#pragma once\n#include \"common/result.hpp\"\n")
# A platform header that shows GLib to whoever includes it.
file(WRITE ${src}/platform/secret.hpp "#pragma once\n#include <libsecret/secret.h>\n")
file(WRITE ${src}/platform/desktop/window.hpp "#pragma once\n#include \"platform/thread.hpp\"\n")
file(WRITE ${src}/infra/runtime.hpp "#pragma once\n#include <platform/thread.hpp>\n")
file(WRITE ${src}/app/base/args.hpp "#pragma once\n#include \"common/result.hpp\"\n")
file(WRITE ${src}/app/insights/limits.hpp "#pragma once\n#include \"app/base/args.hpp\"\n#include \"collector/store.hpp\"\n")
file(WRITE ${src}/app/sync/sync.hpp "#pragma once\n#include \"app/insights/limits.hpp\"\n#include \"infra/runtime.hpp\"\n")
file(WRITE ${src}/app/shell/shell.hpp "#pragma once\n#include \"app/sync/sync.hpp\"\n")

# The sources of the clean tree: every allowed form (our folders in quotes
# and angle brackets, spaced out, the same folder by bare name, "..", a
# .inc of the layer's own folder, system headers, GLib in the platform layer
# and GTK in the desktop layer), and one source per case, which each case
# rewrites. `path|text`, the text's lines split by "\n".
set(clean_sources
  "common/result.cpp|#include \"common/result.hpp\""
  "collector/records/records.cpp|#include \"collector/records/records.hpp\""
  "collector/tools/claude.cpp|#include \"collector/records/records.hpp\"\n#include <common/result.hpp>\n#  include \"common/result.hpp\"\n#include \"adapter.hpp\"\n#include \"../records/records.hpp\"\n#include \"tables.inc\"\n#include <vector>\n// #include \"collector/store.hpp\" is only a comment"
  "collector/collector.cpp|#include \"collector/store.hpp\"\n#include \"collector/tools/adapter.hpp\""
  "platform/thread.cpp|#include \"platform/thread.hpp\"\n#include \"platform/secret.hpp\"\n#include <gmodule.h>"
  "platform/desktop/window.cpp|#include \"platform/desktop/window.hpp\"\n#include <gtk/gtk.h>"
  "infra/runtime.cpp|#include \"infra/runtime.hpp\""
  "app/base/args.cpp|#include \"app/base/args.hpp\""
  "app/insights/limits.cpp|#include \"app/insights/limits.hpp\""
  "app/sync/sync.cpp|#include \"app/sync/sync.hpp\""
  "app/shell/shell.cpp|#include \"app/shell/shell.hpp\"\n#include \"platform/thread.hpp\"")
file(WRITE ${src}/collector/tools/adapter.hpp "#pragma once\n#include \"common/result.hpp\"\n")
file(WRITE ${src}/collector/tools/tables.inc "// the adapter's tables\n")

# The cases: the source (relative to src/) that gets the forbidden include,
# its text, and what the failure must say: `<chain>: includes <header>, <why>`
# (a `*` stands for any text of one line: the system's include folders).
set(ours "src/collector/store.hpp, a header of collector, which amb_tools may not use")
set(cases
  "collector/tools/dot.cpp|#include \"./collector/store.hpp\"|src/collector/tools/dot.cpp: includes ${ours}"
  "collector/tools/angled.cpp|#include <collector/store.hpp>|src/collector/tools/angled.cpp: includes ${ours}"
  "collector/tools/parent.cpp|#include \"../store.hpp\"|src/collector/tools/parent.cpp: includes ${ours}"
  "collector/tools/comment.cpp|#  include /* the engine */ \"collector/store.hpp\" // here|src/collector/tools/comment.cpp: includes ${ours}"
  "collector/tools/continued.cpp|#include \\\n  \"collector/store.hpp\"|src/collector/tools/continued.cpp: includes ${ours}"
  "collector/tools/macro.cpp|#define ENGINE_HEADER \"collector/store.hpp\"\n#include ENGINE_HEADER|src/collector/tools/macro.cpp: includes ${ours}"
  "collector/tools/inc.cpp|#include \"inc.inc\"|src/collector/tools/inc.cpp -> src/collector/tools/inc.inc: includes ${ours}"
  "collector/tools/ipp.cpp|#include \"ipp.ipp\"|src/collector/tools/ipp.cpp -> src/collector/tools/ipp.ipp: includes ${ours}"
  "collector/tools/deep.cpp|#include \"common/deep/inner.hpp\"|src/collector/tools/deep.cpp: includes src/common/deep/inner.hpp, a header of common/deep, which amb_tools may not use"
  "infra/gmodule.cpp|#include <gmodule.h>|src/infra/gmodule.cpp: includes *glib-2.0/gmodule.h, a desktop header"
  "infra/secret.cpp|#include <libsecret/secret.h>|src/infra/secret.cpp: includes *libsecret/secret.h, a desktop header"
  "infra/through.cpp|#include \"platform/secret.hpp\"|src/infra/through.cpp -> src/platform/secret.hpp: includes *libsecret/secret.h, a desktop header"
  "infra/window.cpp|#include \"platform/desktop/window.hpp\"|src/infra/window.cpp: includes src/platform/desktop/window.hpp, a header of platform/desktop, which amb_infra may not use"
  "infra/above.cpp|#include \"../app/shell/shell.hpp\"|src/infra/above.cpp: includes src/app/shell/shell.hpp, a header of app/shell, which amb_infra may not use"
  "platform/gtk.cpp|# include <gtk/gtk.h>|src/platform/gtk.cpp: includes *gtk-3.0/gtk/gtk.h, a desktop header"
  "app/shell/cairo.cpp|#include <cairo.h>|src/app/shell/cairo.cpp: includes *cairo/cairo.h, a desktop header"
  "platform/desktop/above.cpp|#include \"infra/runtime.hpp\"|src/platform/desktop/above.cpp: includes src/infra/runtime.hpp, a header of infra, which amb_desktop may not use"
  "app/base/above.cpp|#include \"app/insights/limits.hpp\"|src/app/base/above.cpp: includes src/app/insights/limits.hpp, a header of app/insights, which amb_app_base may not use"
  "app/insights/above.cpp|#include \"app/sync/sync.hpp\"|src/app/insights/above.cpp: includes src/app/sync/sync.hpp, a header of app/sync, which amb_app_insights may not use"
  "app/sync/above.cpp|#include <app/shell/shell.hpp>|src/app/sync/above.cpp: includes src/app/shell/shell.hpp, a header of app/shell, which amb_app_sync may not use"
  "app/shell/desktop.cpp|#include \"platform/desktop/window.hpp\"|src/app/shell/desktop.cpp: includes src/platform/desktop/window.hpp, a header of platform/desktop, which amb_app_shell may not use")

function(write_source path text)
  string(REPLACE "\\n" "\n" text "${text}")
  string(MAKE_C_IDENTIFIER "${path}" symbol)
  file(WRITE ${src}/${path} "${text}\nint ${symbol}() { return 0; }\n")
endfunction()

# The cases' sources as they are in the clean tree.
function(write_clean_cases)
  foreach(entry ${cases})
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 path)
    write_source(${path} "#include \"common/result.hpp\"")
  endforeach()
  file(WRITE ${src}/collector/tools/inc.inc "// a table\n")
  file(WRITE ${src}/collector/tools/ipp.ipp "// a template's body\n")
endfunction()

foreach(entry ${clean_sources})
  string(FIND "${entry}" "|" bar)
  string(SUBSTRING "${entry}" 0 ${bar} path)
  math(EXPR bar "${bar} + 1")
  string(SUBSTRING "${entry}" ${bar} -1 text)
  write_source(${path} "${text}")
endforeach()
write_clean_cases()
file(WRITE ${tree}/CMakeLists.txt [=[
cmake_minimum_required(VERSION 3.25)
project(layer_probe CXX)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
set(ambrel_glib_include_dirs ${LIBSECRET_INCLUDE_DIRS})
set(ambrel_desktop_include_dirs ${GTK3_INCLUDE_DIRS})
include(${AMBREL_SOURCE_DIR}/cmake/layers.cmake)
if(AMBREL_PYTHON)
  set_property(GLOBAL PROPERTY ambrel_layer_check_python ${AMBREL_PYTHON})
endif()
macro(layer target dir)
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${dir}/*.cpp)
  ambrel_layer(${target} DIR ${dir} SOURCES ${sources} ${ARGN})
endmacro()
layer(amb_common common)
layer(amb_records collector/records INCLUDES common)
layer(amb_tools collector/tools INCLUDES common collector/records)
layer(amb_collector collector INCLUDES common collector/records collector/tools)
# GTK reaches the platform layer and the shell here so that only the check
# stands between them and its headers.
layer(amb_platform platform INCLUDES common GLIB DEPS PkgConfig::LIBSECRET PkgConfig::GTK3)
layer(amb_desktop platform/desktop INCLUDES common platform DESKTOP DEPS amb_platform)
layer(amb_infra infra INCLUDES common platform DEPS amb_platform)
set(below common platform infra collector collector/records collector/tools)
layer(amb_app_base app/base INCLUDES common platform)
layer(amb_app_insights app/insights INCLUDES ${below} app/base)
layer(amb_app_sync app/sync INCLUDES ${below} app/base app/insights)
layer(amb_app_shell app/shell INCLUDES ${below} app/base app/insights app/sync DEPS PkgConfig::GTK3)
]=])

function(build out_result out_output)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${tree}/build -- -k 0
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  set(${out_result} ${result} PARENT_SCOPE)
  set(${out_output} "${output}" PARENT_SCOPE)
endfunction()

execute_process(COMMAND ${CMAKE_COMMAND} -S ${tree} -B ${tree}/build -G Ninja -DAMBREL_SOURCE_DIR=${SOURCE_DIR}
  -DAMBREL_PYTHON=${PYTHON} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the probe tree did not configure:\n${output}")
endif()

# Every case at once, after the configuration.
list(LENGTH cases count)
foreach(entry ${cases})
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 path)
  list(GET parts 1 text)
  write_source(${path} "${text}")
endforeach()
file(WRITE ${src}/collector/tools/inc.inc "#include \"collector/store.hpp\"\n")
file(WRITE ${src}/collector/tools/ipp.ipp "#include \"../store.hpp\"\n")

build(result output)
if(result EQUAL 0)
  fail("the build with ${count} forbidden includes succeeded")
endif()
string(REGEX MATCHALL "The layer [a-z_]+ includes against the layer order" refusals "${output}")
list(LENGTH refusals refused)
if(NOT refused EQUAL count)
  fail("the build refused ${refused} objects, expected ${count}:\n${output}")
endif()
foreach(entry ${cases})
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 path)
  list(GET parts 2 expected)
  string(REGEX REPLACE "([][+.?()^$|\\\\])" "\\\\\\1" pattern "${expected}")
  string(REPLACE "*" "[^\n]*" pattern "${pattern}")
  if(NOT output MATCHES "${pattern}")
    fail("${path}: the output does not say \"${expected}\":\n${output}")
  endif()
  # The refused object is gone, so the next build compiles and refuses it
  # again instead of taking it for done.
  file(GLOB objects ${tree}/build/CMakeFiles/*/src/${path}.o)
  if(objects)
    fail("${path}: the refused object is left: ${objects}")
  endif()
endforeach()
# The other sources compiled in the same build.
foreach(entry ${clean_sources})
  string(FIND "${entry}" "|" bar)
  string(SUBSTRING "${entry}" 0 ${bar} path)
  file(GLOB objects ${tree}/build/CMakeFiles/*/src/${path}.o)
  if(NOT objects)
    fail("${path}: the allowed source made no object:\n${output}")
  endif()
endforeach()

# Restored, the tree builds again.
write_clean_cases()
build(result output)
if(NOT result EQUAL 0)
  fail("the restored tree did not build:\n${output}")
endif()

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} failures")
endif()
message(STATUS "the layer check refuses ${count} forbidden includes at build time and passes the clean tree")
