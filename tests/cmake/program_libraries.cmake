# Each shared library a program names is loaded, with all it names in turn,
# on every start of the program. This checks the names of one program:
#   cmake -DPROGRAM=<path> [-DALLOWED=<regex>] [-DFORBIDDEN=<regex>] -P program_libraries.cmake
# fails when a library does not match ALLOWED (when given) or matches
# FORBIDDEN (when given).
find_program(READELF readelf REQUIRED)
execute_process(COMMAND ${READELF} -d ${PROGRAM} OUTPUT_VARIABLE dynamic RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "readelf -d ${PROGRAM} failed (${status})")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]\n]+\\]" lines "${dynamic}")
if(NOT lines)
  message(FATAL_ERROR "${PROGRAM} names no shared library: not the program expected")
endif()
set(extra)
foreach(line ${lines})
  string(REGEX REPLACE ".*\\[([^]]+)\\]" "\\1" library "${line}")
  if((DEFINED ALLOWED AND NOT library MATCHES "${ALLOWED}") OR (DEFINED FORBIDDEN AND library MATCHES "${FORBIDDEN}"))
    list(APPEND extra ${library})
  endif()
endforeach()
if(extra)
  list(JOIN extra ", " extra)
  message(FATAL_ERROR "${PROGRAM} loads libraries it has no use for on every start: ${extra}")
endif()
