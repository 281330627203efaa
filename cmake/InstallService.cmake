# Installs tolvane-soak's systemd units and options file, run at install time (included from an
# install(CODE) in Packaging.cmake with TOLVANE_SERVICE_SOURCE, the packaging/systemd folder,
# TOLVANE_SERVICE_BINDIR and TOLVANE_SERVICE_DOCDIR relative to the prefix, and
# TOLVANE_SERVICE_STAGING, a folder of the build tree). The units name the program, the options
# file and the documentation where this install puts them; with the prefix /usr (a package) the
# units go to /lib/systemd/system and the options to /etc/default, elsewhere below the prefix,
# where systemd also looks for units (/usr/local/lib/systemd/system).
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(unit_dir /lib/systemd/system)
    set(default_dir /etc/default)
else()
    set(unit_dir ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
    set(default_dir ${CMAKE_INSTALL_PREFIX}/etc/default)
endif()
# Staged in the build tree, never in the directory the install was started from.
set(staged ${TOLVANE_SERVICE_STAGING})
file(MAKE_DIRECTORY ${staged})
foreach(unit IN ITEMS tolvane-soak@.service tolvane-soak@.timer)
    file(READ ${TOLVANE_SERVICE_SOURCE}/${unit} text)
    string(REPLACE "/usr/bin/tolvane-soak" "${CMAKE_INSTALL_PREFIX}/${TOLVANE_SERVICE_BINDIR}/tolvane-soak"
                   text "${text}")
    string(REPLACE "/etc/default/tolvane-soak" "${default_dir}/tolvane-soak" text "${text}")
    string(REPLACE "/usr/share/doc/tolvane-soak" "${CMAKE_INSTALL_PREFIX}/${TOLVANE_SERVICE_DOCDIR}"
                   text "${text}")
    file(WRITE ${staged}/${unit} "${text}")
endforeach()
file(INSTALL ${staged}/tolvane-soak@.service ${staged}/tolvane-soak@.timer
     DESTINATION ${unit_dir} FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(INSTALL ${TOLVANE_SERVICE_SOURCE}/tolvane-soak.default DESTINATION ${default_dir}
     RENAME tolvane-soak FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
