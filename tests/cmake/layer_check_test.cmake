# The layer check (cmake/layers.cmake) on small trees of its own:
#   cmake -DSOURCE_DIR=<repository> -DWORK_DIR=<scratch folder> -P layer_check_test.cmake
# A tree laid out like src/ (common, the engine in collector, the sink in
# collector/records, the tool adapters in collector/tools) whose adapters
# keep the order must pass; each way of including the engine from an adapter
# must be refused, first by `ambrel_layer_violations`, then by a real
# configuration that declares the layer with `ambrel_layer`. Then a tree of
# the application's layers (platform, its desktop library, infra, app): each
# include against their order, and each desktop header outside the desktop
# library, stops a real configuration.
cmake_minimum_required(VERSION 3.25)
include(${SOURCE_DIR}/cmake/layers.cmake)

set(failures 0)
macro(fail text)
  message(SEND_ERROR "${text}")
  math(EXPR failures "${failures} + 1")
endmacro()

# Writes a tree whose adapters keep the order, under <dir>/src.
function(write_clean_tree dir)
  file(REMOVE_RECURSE ${dir})
  set(src ${dir}/src)
  file(WRITE ${src}/common/result.hpp "#pragma once\n")
  file(WRITE ${src}/common/deep/inner.hpp "#pragma once\n")
  file(WRITE ${src}/collector/store.hpp "#pragma once\n")
  file(WRITE ${src}/collector/records/records.hpp "#pragma once\n#include \"common/result.hpp\"\n")
  file(WRITE ${src}/app/shell.hpp "#pragma once\n")
  # Every allowed form: our folders in quotes and in angle brackets, spaced
  # out, the same folder by bare name, system and outside headers.
  file(WRITE ${src}/collector/tools/claude.hpp
    "#pragma once\n"
    "#include \"collector/records/records.hpp\"\n"
    "#include <common/result.hpp>\n"
    "#  include \"common/result.hpp\"\n"
    "#include \"adapter.hpp\"\n"
    "#include <vector>\n"
    "#include \"gtest/gtest.h\"\n"
    "// #include \"collector/store.hpp\" is only a comment\n")
  file(WRITE ${src}/collector/tools/adapter.hpp "#pragma once\n#include \"../records/records.hpp\"\n")
  file(WRITE ${src}/collector/tools/claude.cpp "#include \"collector/tools/claude.hpp\"\nint claude() { return 0; }\n")
endfunction()

function(count_violations out dir)
  ambrel_layer_violations(found ROOT ${dir}/src DIRS collector/tools INCLUDES common collector/records)
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# The clean tree passes.
set(tree ${WORK_DIR}/clean)
write_clean_tree(${tree})
count_violations(found ${tree})
if(found)
  fail("the clean tree was refused:\n${found}")
endif()

# Each forbidden include, alone in a file of the adapters' folder: the file
# name, then its text. A header without a .cpp beside it is scanned too.
set(cases
  "quoted.cpp|#include \"collector/store.hpp\""
  "angled.cpp|#include <collector/store.hpp>"
  "spaced.hpp|#  include \"collector/store.hpp\""
  "indented.hpp|  #\tinclude <collector/store.hpp>"
  "tight.hpp|#include\"collector/store.hpp\""
  "parent.hpp|#include \"../store.hpp\""
  "upward.hpp|#include \"../../app/shell.hpp\""
  "above.hpp|#include <app/shell/shell.hpp>"
  "subfolder.hpp|#include \"common/deep/inner.hpp\""
  "outside.hpp|#include \"../../../elsewhere.hpp\""
  "macro.hpp|#include AMBREL_HEADER")
set(index 0)
foreach(entry ${cases})
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 name)
  list(GET parts 1 text)
  math(EXPR index "${index} + 1")
  set(tree ${WORK_DIR}/case${index})
  write_clean_tree(${tree})
  file(WRITE ${tree}/elsewhere.hpp "#pragma once\n")
  file(WRITE ${tree}/src/collector/tools/${name} "#pragma once\n${text}\n")
  count_violations(found ${tree})
  list(LENGTH found n)
  if(NOT n EQUAL 1)
    fail("${name} (${text}): ${n} violations, expected 1:\n${found}")
  elseif(NOT found MATCHES "/collector/tools/${name}: ")
    fail("${name} (${text}): the violation names another file: ${found}")
  endif()
endforeach()

# A real configuration: the clean tree configures, a forbidden include stops
# it with the check's message.
function(configure_tree dir out_result out_output)
  file(WRITE ${dir}/CMakeLists.txt
    "cmake_minimum_required(VERSION 3.25)\n"
    "project(layer_probe CXX)\n"
    "include(${SOURCE_DIR}/cmake/layers.cmake)\n"
    "ambrel_layer(probe DIR collector/tools INCLUDES common collector/records\n"
    "  SOURCES \${PROJECT_SOURCE_DIR}/src/collector/tools/claude.cpp)\n"
)
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${dir} -B ${dir}/build -G Ninja
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  set(${out_result} ${result} PARENT_SCOPE)
  set(${out_output} "${output}" PARENT_SCOPE)
endfunction()

set(tree ${WORK_DIR}/configure_clean)
write_clean_tree(${tree})
configure_tree(${tree} result output)
if(NOT result EQUAL 0)
  fail("the clean tree did not configure:\n${output}")
endif()

set(tree ${WORK_DIR}/configure_forbidden)
write_clean_tree(${tree})
file(WRITE ${tree}/src/collector/tools/lonely.hpp "#pragma once\n# include <collector/store.hpp>\n")
configure_tree(${tree} result output)
string(REGEX REPLACE "[ \t\r\n]+" " " output "${output}")
if(result EQUAL 0)
  fail("a tree whose adapter includes the engine configured")
elseif(NOT output MATCHES "lonely.hpp: `# include <collector/store.hpp>` includes a header of collector,")
  fail("the configuration failed for another reason:\n${output}")
endif()

# The order of the application's layers, each declared as src/ declares it:
# the platform layer and its desktop library, the infrastructure over them,
# the application over everything but the desktop library. Only the desktop
# library may include the desktop's headers. A tree that keeps the order
# configures; each forbidden include, alone in one layer's file, stops the
# configuration with a message that names that file.
set(layer_order
  "amb_platform|platform|common|"
  "amb_desktop|platform/desktop|common platform|DESKTOP"
  "amb_infra|infra|common platform|"
  "amb_app|app/sync app/shell|common platform infra collector|")

function(write_ordered_tree dir)
  file(REMOVE_RECURSE ${dir})
  set(src ${dir}/src)
  file(WRITE ${src}/common/result.hpp "#pragma once\n")
  file(WRITE ${src}/collector/store.hpp "#pragma once\n")
  file(WRITE ${src}/platform/thread.hpp "#pragma once\n#include \"common/result.hpp\"\n#include <libsecret/secret.h>\n")
  file(WRITE ${src}/platform/thread.cpp "#include \"platform/thread.hpp\"\nint thread() { return 0; }\n")
  file(WRITE ${src}/platform/desktop/window.hpp "#pragma once\n#include \"platform/thread.hpp\"\n")
  file(WRITE ${src}/platform/desktop/window.cpp
    "#include \"platform/desktop/window.hpp\"\n#include <gtk/gtk.h>\n#  include <webkit2/webkit2.h>\nint window() { return 0; }\n")
  file(WRITE ${src}/infra/runtime.hpp "#pragma once\n#include <platform/thread.hpp>\n#include \"common/result.hpp\"\n")
  file(WRITE ${src}/infra/runtime.cpp "#include \"infra/runtime.hpp\"\nint runtime() { return 0; }\n")
  file(WRITE ${src}/app/sync/sync.hpp
    "#pragma once\n#include \"infra/runtime.hpp\"\n#include \"collector/store.hpp\"\n#include \"app/shell/shell.hpp\"\n")
  file(WRITE ${src}/app/sync/sync.cpp "#include \"app/sync/sync.hpp\"\nint sync() { return 0; }\n")
  file(WRITE ${src}/app/shell/shell.hpp "#pragma once\n")
endfunction()

function(configure_ordered_tree dir out_result out_output)
  set(text "cmake_minimum_required(VERSION 3.25)\nproject(layer_order_probe CXX)\ninclude(${SOURCE_DIR}/cmake/layers.cmake)\n")
  foreach(entry ${layer_order})
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 target)
    list(GET parts 1 dirs)
    list(GET parts 2 includes)
    list(GET parts 3 flag)
    string(REPLACE " " ";" dir_list "${dirs}")
    set(sources)
    foreach(d ${dir_list})
      list(APPEND sources "\${PROJECT_SOURCE_DIR}/src/${d}/*.cpp")
    endforeach()
    list(JOIN sources " " sources)
    string(APPEND text "file(GLOB ${target}_sources ${sources})\n"
      "ambrel_layer(${target} DIR ${dirs} INCLUDES ${includes} ${flag} SOURCES \${${target}_sources})\n")
  endforeach()
  file(WRITE ${dir}/CMakeLists.txt "${text}")
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${dir} -B ${dir}/build -G Ninja
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  string(REGEX REPLACE "[ \t\r\n]+" " " output "${output}")
  set(${out_result} ${result} PARENT_SCOPE)
  set(${out_output} "${output}" PARENT_SCOPE)
endfunction()

set(tree ${WORK_DIR}/ordered_clean)
write_ordered_tree(${tree})
configure_ordered_tree(${tree} result output)
if(NOT result EQUAL 0)
  fail("the ordered tree did not configure:\n${output}")
endif()

# The folder and file name, the include, and what the message must say.
set(ordered_cases
  "infra/above.hpp|#include \"app/sync/sync.hpp\"|includes a header of app/sync,"
  "infra/beside.cpp|#include <collector/store.hpp>|includes a header of collector,"
  "infra/upward.hpp|#include \"../app/shell/shell.hpp\"|includes a header of app/shell,"
  "infra/window.hpp|# include \"platform/desktop/window.hpp\"|includes a header of platform/desktop,"
  "infra/gtk.hpp|#  include <gtk/gtk.h>|includes a desktop header"
  "platform/spaced.cpp|#  include <gtk/gtk.h>|includes a desktop header"
  "platform/lonely.hpp|\t# include <webkit2/webkit2.h>|includes a desktop header"
  "platform/quoted.hpp|#include \"glib.h\"|includes a desktop header"
  "platform/desktop/above.cpp|#include \"infra/runtime.hpp\"|includes a header of infra,"
  "app/sync/window.hpp|#include \"platform/desktop/window.hpp\"|includes a header of platform/desktop,"
  "app/shell/gio.hpp|# include <gio/gio.h>|includes a desktop header")
set(ordered 0)
foreach(entry ${ordered_cases})
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 name)
  list(GET parts 1 text)
  list(GET parts 2 expected)
  math(EXPR ordered "${ordered} + 1")
  set(tree ${WORK_DIR}/ordered${ordered})
  write_ordered_tree(${tree})
  file(WRITE ${tree}/src/${name} "#pragma once\n${text}\n")
  configure_ordered_tree(${tree} result output)
  string(REPLACE "\t" " " shown "${text}")
  if(result EQUAL 0)
    fail("${name} (${shown}) configured")
  elseif(NOT output MATCHES "/src/${name}: `")
    fail("${name} (${shown}): the configuration failed for another reason:\n${output}")
  else()
    string(FIND "${output}" "${expected}" at)
    if(at EQUAL -1)
      fail("${name} (${shown}): the message does not say \"${expected}\":\n${output}")
    endif()
  endif()
endforeach()

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} failures")
endif()
math(EXPR refused "${index} + ${ordered}")
message(STATUS "the layer check refuses ${refused} forbidden includes and passes the clean trees")
