# ambrel_ui_assets(<library>)
#
# Declares <library>, a static library that holds the built web UI and the
# application configuration behind src/app/shell/assets.hpp. The build runs the
# UI's build (`npm run build` in ui/, output in this build tree) whenever a
# source of the page, its package files, its build configuration or
# ui/app-config.json changes, then cmake/embed_assets.py writes the table as
# a C++ source. So one `cmake --build` gives a library with the current page.
# The configuration stops when npm, Python or the UI's packages are missing.

function(ambrel_ui_assets library)
  set(ui ${PROJECT_SOURCE_DIR}/ui)
  find_program(NPM_PROGRAM npm)
  if(NOT NPM_PROGRAM)
    message(FATAL_ERROR "npm is missing: the web UI built into the program needs Node.js (18.19 or later) and npm. "
                        "Install them (scripts/install-deps.sh) and configure again.")
  endif()
  if(NOT EXISTS ${ui}/node_modules/.bin/vite)
    message(FATAL_ERROR "The web UI's packages are not installed (${ui}/node_modules): "
                        "run scripts/install-deps.sh (npm ci in ui/) and configure again.")
  endif()
  find_package(Python3 REQUIRED COMPONENTS Interpreter)

  # The type check of the build also reads the browser tests.
  file(GLOB_RECURSE ui_sources CONFIGURE_DEPENDS ${ui}/src/* ${ui}/tests/*)
  set(dist ${CMAKE_CURRENT_BINARY_DIR}/ui-dist)
  set(generated ${CMAKE_CURRENT_BINARY_DIR}/embedded_assets.cpp)
  set(generator ${PROJECT_SOURCE_DIR}/cmake/embed_assets.py)
  # Each build tree has its own output directory, so that builds of several
  # presets never write the same files.
  add_custom_command(
    OUTPUT ${generated}
    COMMAND ${NPM_PROGRAM} run --silent build -- --outDir ${dist} --emptyOutDir --logLevel warn
    COMMAND ${Python3_EXECUTABLE} ${generator} --dist ${dist} --config ${ui}/app-config.json --output ${generated}
    DEPENDS ${ui_sources} ${ui}/index.html ${ui}/package.json ${ui}/package-lock.json
            ${ui}/vite.config.ts ${ui}/tsconfig.json ${ui}/app-config.json ${generator}
    WORKING_DIRECTORY ${ui}
    COMMENT "Building the web UI and embedding it"
    VERBATIM)
  add_library(${library} STATIC ${generated})
  target_include_directories(${library} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  # Where the built page is: the browser tests drive this copy.
  set_target_properties(${library} PROPERTIES AMBREL_UI_DIST ${dist})
endfunction()
