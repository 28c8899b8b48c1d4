# Installation (cmake --install): the programs in one folder, so that each
# finds the others next to itself through /proc/self/exe, a link to RavlonMac
# in bin/, the menu entry, and the start at login (an XDG autostart entry and
# a systemd user unit, both running RavlonMacService).
# Folders are relative to the install prefix unless given absolute.
include(GNUInstallDirs)

set(RAVLON_INSTALL_PROGRAM_DIR "lib/ravlonmac" CACHE STRING
    "Folder of RavlonMac, Framesmith, RavlonMacService and the uninstaller")
set(RAVLON_INSTALL_APPLICATIONS_DIR "${CMAKE_INSTALL_DATAROOTDIR}/applications" CACHE STRING
    "Folder of the menu entry")
# Empty: where desktops and systemd look for them, chosen at install time
# (see RavlonInstallEntries.cmake).
set(RAVLON_INSTALL_AUTOSTART_DIR "" CACHE STRING "Folder of the XDG autostart entry")
set(RAVLON_INSTALL_SYSTEMD_USER_DIR "" CACHE STRING "Folder of the systemd user unit")

set(ravlon_programs RavlonMac Framesmith RavlonMacService)
# The uninstaller joins once its target exists.
if(TARGET RavlonMacUninstaller)
  list(APPEND ravlon_programs RavlonMacUninstaller)
endif()
install(TARGETS ${ravlon_programs} RUNTIME DESTINATION ${RAVLON_INSTALL_PROGRAM_DIR})

# The entries name the programs by their installed path, which is known only
# at install time (cmake --install --prefix may change the prefix).
install(CODE "
  set(RAVLON_SOURCE_DATA \"${PROJECT_SOURCE_DIR}/data\")
  set(RAVLON_INSTALL_PROGRAM_DIR \"${RAVLON_INSTALL_PROGRAM_DIR}\")
  set(RAVLON_INSTALL_BIN_DIR \"${CMAKE_INSTALL_BINDIR}\")
  set(RAVLON_INSTALL_APPLICATIONS_DIR \"${RAVLON_INSTALL_APPLICATIONS_DIR}\")
  set(RAVLON_INSTALL_AUTOSTART_DIR \"${RAVLON_INSTALL_AUTOSTART_DIR}\")
  set(RAVLON_INSTALL_SYSTEMD_USER_DIR \"${RAVLON_INSTALL_SYSTEMD_USER_DIR}\")
  set(RAVLON_INSTALL_STAGING \"${PROJECT_BINARY_DIR}/install-entries\")
")
install(SCRIPT ${PROJECT_SOURCE_DIR}/cmake/RavlonInstallEntries.cmake)
