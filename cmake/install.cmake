# Install rules and the Debian package.
#
#   cmake --install build/release --prefix ~/.local      (a user prefix)
#   cmake --install build/release --prefix /usr/local    (a system prefix, as root)
#   (cd build/release && cpack -G DEB)                    (ambrel_<version>_<arch>.deb)
#
# These put the two programs in bin/, the launcher in share/applications, the icon
# in share/icons/hicolor at the usual sizes and as SVG, the AppStream
# description in share/metainfo, the manual pages in share/man/man1 and the
# copyright file and changelog in share/doc/ambrel. The programs find their place from the
# running executable (platform::program_place), so nothing here tells them
# where they were installed; only the launcher names its program, by the
# prefix given at install time.
#
#   cmake --build build/release --target uninstall        (removes that install)
#
# removes what the last `cmake --install` from this build put in place: the
# files, then the folders that install made, now empty, as the install wrote
# them to build/release/install_record.txt; a folder that was there before,
# the prefix itself included, stays. (Not install_manifest.txt: CPack's
# staged install writes that one too, naming /usr.)
include(GNUInstallDirs)

set(AMBREL_APP_ID com.quorvel.ambrel)

# The folders below the prefix that the rules here put files in; the install
# fails if a file lands elsewhere, so that this list stays whole.
set(ambrel_install_dirs ${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_DATADIR}/applications
    ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps ${CMAKE_INSTALL_DATADIR}/metainfo
    ${CMAKE_INSTALL_MANDIR}/man1 ${CMAKE_INSTALL_DATADIR}/doc/ambrel)
foreach(size 16 22 24 32 48 64 128 256)
  list(APPEND ambrel_install_dirs ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
# First of the rules: which of those folders, and of the folders above them,
# are missing, and so made by this install.
install(CODE "
  set(AMBREL_INSTALL_DIRS \"${ambrel_install_dirs}\")
  set(AMBREL_INSTALL_RECORD_DIR \"${PROJECT_BINARY_DIR}\")
  set(AMBREL_INSTALL_STEP begin)")
install(SCRIPT ${PROJECT_SOURCE_DIR}/cmake/install_record.cmake)

install(TARGETS ambrel ambrel-statusline RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The icon, drawn at build time from the window icon's shapes.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(icon_dir ${PROJECT_BINARY_DIR}/icons)
set(icon_files ${icon_dir}/hicolor/scalable/apps/${AMBREL_APP_ID}.svg)
foreach(size 16 22 24 32 48 64 128 256)
  list(APPEND icon_files ${icon_dir}/hicolor/${size}x${size}/apps/${AMBREL_APP_ID}.png)
endforeach()
add_custom_command(
  OUTPUT ${icon_files}
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/app_icons.py --output ${icon_dir}
  DEPENDS ${PROJECT_SOURCE_DIR}/cmake/app_icons.py ${PROJECT_SOURCE_DIR}/cmake/tray_icons.py
  COMMENT "Drawing the application icon"
  VERBATIM)
add_custom_target(app_icons ALL DEPENDS ${icon_files})
install(DIRECTORY ${icon_dir}/hicolor DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)

# The AppStream description.
configure_file(${PROJECT_SOURCE_DIR}/packaging/${AMBREL_APP_ID}.metainfo.xml.in
               ${PROJECT_BINARY_DIR}/packaging/${AMBREL_APP_ID}.metainfo.xml @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/${AMBREL_APP_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# The launcher names the installed program by its absolute path, so that a
# user prefix works without its bin/ on PATH. The prefix is the one given at
# install time (`--prefix`; /usr in the package), so the file is written
# then.
install(CODE "
  set(AMBREL_DESKTOP_IN \"${PROJECT_SOURCE_DIR}/packaging/${AMBREL_APP_ID}.desktop.in\")
  set(AMBREL_DESKTOP_OUT \"${PROJECT_BINARY_DIR}/packaging/install/${AMBREL_APP_ID}.desktop\")
  set(AMBREL_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(AMBREL_DATADIR \"${CMAKE_INSTALL_DATADIR}\")")
install(SCRIPT ${PROJECT_SOURCE_DIR}/cmake/install_desktop.cmake)

# The manual pages, and the copyright file and changelog that Debian's
# policy asks of a package (compressed as it wants: gzip -9n).
find_program(GZIP gzip REQUIRED)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${PROJECT_BINARY_DIR}/packaging/changelog @ONLY)
set(gzipped)
foreach(file ${PROJECT_SOURCE_DIR}/packaging/ambrel.1 ${PROJECT_SOURCE_DIR}/packaging/ambrel-statusline.1
    ${PROJECT_BINARY_DIR}/packaging/changelog)
  get_filename_component(name ${file} NAME)
  add_custom_command(
    OUTPUT ${PROJECT_BINARY_DIR}/packaging/${name}.gz
    COMMAND ${GZIP} -9n -c ${file} > ${PROJECT_BINARY_DIR}/packaging/${name}.gz
    DEPENDS ${file}
    VERBATIM)
  list(APPEND gzipped ${PROJECT_BINARY_DIR}/packaging/${name}.gz)
endforeach()
add_custom_target(packaging_files ALL DEPENDS ${gzipped})
install(FILES ${PROJECT_BINARY_DIR}/packaging/ambrel.1.gz ${PROJECT_BINARY_DIR}/packaging/ambrel-statusline.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${PROJECT_BINARY_DIR}/packaging/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/ambrel)

# Last of the rules: every file in one of the folders above; the folders this
# install made written to install_record.txt, for the uninstall target.
install(CODE "set(AMBREL_INSTALL_STEP end)")
install(SCRIPT ${PROJECT_SOURCE_DIR}/cmake/install_record.cmake)

# What the install rules need built: `scripts/run` builds it beside ambrel.
add_custom_target(install_parts)
add_dependencies(install_parts ambrel ambrel-statusline app_icons packaging_files)

add_custom_target(uninstall
  COMMAND ${CMAKE_COMMAND} -DAMBREL_INSTALL_RECORD=${PROJECT_BINARY_DIR}/install_record.txt
          -P ${PROJECT_SOURCE_DIR}/cmake/uninstall.cmake
  COMMENT "Removing what cmake --install put in place"
  VERBATIM)

# ---- the Debian package ---------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ambrel)
set(CPACK_PACKAGE_VENDOR Quorvel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Quorvel <support@quorvel.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "usage of AI coding assistants, in the tray")
set(CPACK_PACKAGE_DESCRIPTION
  "Quorvel Ambrel reads the local logs of AI coding assistants (Claude Code,
Codex, Gemini CLI, GitHub Copilot and others) into a local store and shows
what was spent by tool, model, project and session, with transcripts and the
plan limits of Claude Code and Codex. Signed in to Quorvel, it uploads the
usage to the workspace.")
# The package installs under /usr, whatever CMAKE_INSTALL_PREFIX is; with
# DESTDIR, so that the launcher written at install time names /usr/bin.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://app.quorvel.com/)
# git for the commit attribution; the rest is found by dpkg-shlibdeps, but
# for libcurl, which the programs load only when they make a request (the
# version gives the options the client sets).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.85.0)")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS git)
include(CPack)
