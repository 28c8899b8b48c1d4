# Runs at install time (see RavlonInstall.cmake): writes the menu entry, the
# autostart entry and the systemd user unit for the prefix in force, and
# makes the links. file(INSTALL) adds DESTDIR and records every file in the
# install manifest.

function(ravlon_full out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

# A symbolic link at dir/name pointing to target, recorded like a file.
function(ravlon_link dir name target)
  set(link "$ENV{DESTDIR}${dir}/${name}")
  message(STATUS "Installing: ${link} -> ${target}")
  file(MAKE_DIRECTORY "$ENV{DESTDIR}${dir}")
  file(REMOVE "${link}")
  file(CREATE_LINK "${target}" "${link}" SYMBOLIC)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${link}")
  set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
endfunction()

ravlon_full(RAVLON_PROGRAM_DIR "${RAVLON_INSTALL_PROGRAM_DIR}")
ravlon_full(bin_dir "${RAVLON_INSTALL_BIN_DIR}")
ravlon_full(applications_dir "${RAVLON_INSTALL_APPLICATIONS_DIR}")
# The start at login goes where it is read: for a system install (prefix
# /usr or /usr/local) the autostart entry in /etc/xdg/autostart and the unit
# in <prefix>/lib/systemd/user; for a user's own install (prefix ~/.local)
# in ~/.config/autostart and ~/.local/share/systemd/user; any other prefix
# keeps both inside it.
set(user_prefix "$ENV{HOME}/.local")
set(user_config "$ENV{XDG_CONFIG_HOME}")
if(NOT user_config)
  set(user_config "$ENV{HOME}/.config")
endif()
if(RAVLON_INSTALL_AUTOSTART_DIR)
  ravlon_full(autostart_dir "${RAVLON_INSTALL_AUTOSTART_DIR}")
elseif(CMAKE_INSTALL_PREFIX STREQUAL "/usr" OR CMAKE_INSTALL_PREFIX STREQUAL "/usr/local")
  set(autostart_dir /etc/xdg/autostart)
elseif(CMAKE_INSTALL_PREFIX STREQUAL user_prefix AND NOT "$ENV{HOME}" STREQUAL "")
  set(autostart_dir "${user_config}/autostart")
else()
  ravlon_full(autostart_dir etc/xdg/autostart)
endif()
if(RAVLON_INSTALL_SYSTEMD_USER_DIR)
  ravlon_full(systemd_dir "${RAVLON_INSTALL_SYSTEMD_USER_DIR}")
elseif(CMAKE_INSTALL_PREFIX STREQUAL user_prefix AND NOT "$ENV{HOME}" STREQUAL "")
  ravlon_full(systemd_dir share/systemd/user)
else()
  ravlon_full(systemd_dir lib/systemd/user)
endif()

foreach(entry com.quenbrook.RavlonMac.desktop com.quenbrook.RavlonMacService.desktop
              com.quenbrook.RavlonMacService.service)
  configure_file("${RAVLON_SOURCE_DATA}/${entry}.in" "${RAVLON_INSTALL_STAGING}/${entry}" @ONLY)
endforeach()
file(INSTALL DESTINATION "${applications_dir}" TYPE FILE FILES
     "${RAVLON_INSTALL_STAGING}/com.quenbrook.RavlonMac.desktop")
file(INSTALL DESTINATION "${autostart_dir}" TYPE FILE FILES
     "${RAVLON_INSTALL_STAGING}/com.quenbrook.RavlonMacService.desktop")
file(INSTALL DESTINATION "${systemd_dir}" TYPE FILE FILES
     "${RAVLON_INSTALL_STAGING}/com.quenbrook.RavlonMacService.service")

# RavlonMac on the command line; the link is resolved, so /proc/self/exe
# still names the program folder.
file(RELATIVE_PATH to_program "${bin_dir}" "${RAVLON_PROGRAM_DIR}/RavlonMac")
ravlon_link("${bin_dir}" RavlonMac "${to_program}")
# The unit enabled for every user's graphical session, as
# "systemctl --global enable" would do.
ravlon_link("${systemd_dir}/graphical-session.target.wants" com.quenbrook.RavlonMacService.service
            ../com.quenbrook.RavlonMacService.service)

# The uninstaller's list, beside it: every file this installation made, as
# the running system sees it (without DESTDIR), one a line. Written by the
# installing user and writable by nobody else.
set(list_file "${RAVLON_PROGRAM_DIR}/installed-files.txt")
set(destdir "$ENV{DESTDIR}")
string(LENGTH "${destdir}" destdir_length)
set(list_text "")
foreach(installed IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
  if(destdir_length GREATER 0)
    string(SUBSTRING "${installed}" 0 ${destdir_length} head)
    if(head STREQUAL destdir)
      string(SUBSTRING "${installed}" ${destdir_length} -1 installed)
    endif()
  endif()
  string(APPEND list_text "${installed}\n")
endforeach()
message(STATUS "Installing: ${destdir}${list_file}")
file(WRITE "${destdir}${list_file}" "${list_text}")
file(CHMOD "${destdir}${list_file}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${destdir}${list_file}")
