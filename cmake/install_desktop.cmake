# Run by `cmake --install` (and by CPack): writes the launcher for the
# prefix of this install. AMBREL_DESKTOP_IN, AMBREL_DESKTOP_OUT,
# AMBREL_BINDIR and AMBREL_DATADIR come from install.cmake.
set(AMBREL_INSTALLED_PROGRAM "${CMAKE_INSTALL_PREFIX}/${AMBREL_BINDIR}/ambrel")
# The path goes into Exec in double quotes; these characters would need
# escapes there that some launchers get wrong.
foreach(character "\"" "`" "$" "\\" "%" "\n" "\r")
  string(FIND "${AMBREL_INSTALLED_PROGRAM}" "${character}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "The prefix ${CMAKE_INSTALL_PREFIX} holds a character that the launcher can't name.")
  endif()
endforeach()
configure_file("${AMBREL_DESKTOP_IN}" "${AMBREL_DESKTOP_OUT}" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${AMBREL_DATADIR}/applications" TYPE FILE
     FILES "${AMBREL_DESKTOP_OUT}")
