# Run by `cmake --install` (and by CPack) twice, first and last of the install
# rules (AMBREL_INSTALL_STEP begin or end; AMBREL_INSTALL_DIRS and
# AMBREL_INSTALL_RECORD_DIR come from install.cmake):
#   begin: notes the folders that the install is about to make: those of
#          AMBREL_INSTALL_DIRS, and the folders above them, that are missing;
#   end:   checks that every installed file is in one of AMBREL_INSTALL_DIRS
#          and writes install_record.txt in the build tree for
#          uninstall.cmake: a line "file PATH" for each file installed, then
#          "folder PATH" for each folder the install made.
# An install over an earlier one into the same prefix makes no folder; the
# folders that the earlier one made are kept in the record while they are
# still there and still on the way to a folder of this install. A staged
# install (DESTDIR set, as CPack's) is not the one to remove, and leaves the
# record as it was.

function(ambrel_install_path dir out)
  if(IS_ABSOLUTE "${dir}")
    set(path "$ENV{DESTDIR}${dir}")
  else()
    set(path "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${dir}")
  endif()
  cmake_path(NORMAL_PATH path)
  string(REGEX REPLACE "(.)/$" "\\1" path "${path}")
  set(${out} "${path}" PARENT_SCOPE)
endfunction()

if(CMAKE_INSTALL_COMPONENT)
  set(ambrel_record "${AMBREL_INSTALL_RECORD_DIR}/install_record_${CMAKE_INSTALL_COMPONENT}.txt")
else()
  set(ambrel_record "${AMBREL_INSTALL_RECORD_DIR}/install_record.txt")
endif()

set(ambrel_paths "")
foreach(dir IN LISTS AMBREL_INSTALL_DIRS)
  ambrel_install_path("${dir}" path)
  list(APPEND ambrel_paths "${path}")
endforeach()

if(AMBREL_INSTALL_STEP STREQUAL "begin")
  set(AMBREL_INSTALL_MADE "")
  foreach(path IN LISTS ambrel_paths)
    while(NOT EXISTS "${path}" AND NOT IS_SYMLINK "${path}")
      list(APPEND AMBREL_INSTALL_MADE "${path}")
      get_filename_component(path "${path}" DIRECTORY)
    endwhile()
  endforeach()
  list(REMOVE_DUPLICATES AMBREL_INSTALL_MADE)
elseif(AMBREL_INSTALL_STEP STREQUAL "end")
  foreach(file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
    get_filename_component(dir "${file}" DIRECTORY)
    cmake_path(NORMAL_PATH dir)
    string(REGEX REPLACE "(.)/$" "\\1" dir "${dir}")
    # The manifest names a file with DESTDIR in front, or (under CPack) without.
    list(FIND ambrel_paths "${dir}" at)
    list(FIND ambrel_paths "$ENV{DESTDIR}${dir}" at_destdir)
    if(at EQUAL -1 AND at_destdir EQUAL -1)
      message(FATAL_ERROR "${file} is in a folder that install.cmake does not list in ambrel_install_dirs")
    endif()
  endforeach()
  if(NOT "$ENV{DESTDIR}" STREQUAL "")
    return()
  endif()
  set(made "${AMBREL_INSTALL_MADE}")
  if(EXISTS "${ambrel_record}")
    file(STRINGS "${ambrel_record}" earlier REGEX "^folder ")
    foreach(line IN LISTS earlier)
      string(REGEX REPLACE "^folder " "" path "${line}")
      if(NOT IS_DIRECTORY "${path}" OR IS_SYMLINK "${path}")
        continue()
      endif()
      foreach(target IN LISTS ambrel_paths)
        string(FIND "${target}/" "${path}/" at)
        if(at EQUAL 0)
          list(APPEND made "${path}")
          break()
        endif()
      endforeach()
    endforeach()
  endif()
  list(REMOVE_DUPLICATES made)
  list(SORT made)
  set(text "")
  foreach(file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
    string(APPEND text "file ${file}\n")
  endforeach()
  foreach(path IN LISTS made)
    string(APPEND text "folder ${path}\n")
  endforeach()
  file(WRITE "${ambrel_record}" "${text}")
else()
  message(FATAL_ERROR "install_record.cmake: AMBREL_INSTALL_STEP is '${AMBREL_INSTALL_STEP}'")
endif()
