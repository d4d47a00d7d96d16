# Removes what one `cmake --install` put in place (the uninstall target runs it):
#   cmake -DAMBREL_INSTALL_RECORD=BUILD/install_record.txt -P cmake/uninstall.cmake
# The record (written by install_record.cmake) names the files installed and
# the folders that the install made. First the files go, then those folders,
# deepest first and each only while it is empty: a folder that was there
# before the install, or that has since got files of someone else's, stays.
if(NOT AMBREL_INSTALL_RECORD)
  message(FATAL_ERROR "uninstall.cmake: give -DAMBREL_INSTALL_RECORD=<build>/install_record.txt")
endif()
if(NOT EXISTS "${AMBREL_INSTALL_RECORD}")
  message(FATAL_ERROR "Nothing to remove: ${AMBREL_INSTALL_RECORD} is missing (`cmake --install` writes it).")
endif()

file(STRINGS "${AMBREL_INSTALL_RECORD}" files REGEX "^file ")
foreach(line IN LISTS files)
  string(REGEX REPLACE "^file " "" file "${line}")
  if(EXISTS "${file}" OR IS_SYMLINK "${file}")
    file(REMOVE "${file}")
    if(EXISTS "${file}" OR IS_SYMLINK "${file}")
      message(FATAL_ERROR "Couldn't remove ${file} (a system prefix needs root).")
    endif()
    message(STATUS "Removed: ${file}")
  else()
    message(STATUS "Already gone: ${file}")
  endif()
endforeach()

file(STRINGS "${AMBREL_INSTALL_RECORD}" folders REGEX "^folder ")
list(TRANSFORM folders REPLACE "^folder " "")
# In reverse order: a folder sorts after the folders that hold it.
list(SORT folders ORDER DESCENDING)
foreach(dir IN LISTS folders)
  if(NOT IS_DIRECTORY "${dir}" OR IS_SYMLINK "${dir}")
    continue()
  endif()
  # rmdir removes a folder only while it is empty.
  execute_process(COMMAND rmdir -- "${dir}" RESULT_VARIABLE failed ERROR_QUIET)
  if(failed)
    message(STATUS "Kept (not empty, or not ours to remove): ${dir}")
    continue()
  endif()
  message(STATUS "Removed folder: ${dir}")
endforeach()
