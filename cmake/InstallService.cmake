# Installs tolvane-soak's systemd units and options file, run at install time (included from an
# install(CODE) in Packaging.cmake with TOLVANE_SERVICE_SOURCE, the packaging/systemd folder, and
# TOLVANE_SERVICE_BINDIR set). The units name the program where this install puts it; with the
# prefix /usr (a package) they go to /lib/systemd/system and the options to /etc/default,
# elsewhere below the prefix, where systemd also looks (/usr/local/lib/systemd/system).
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(unit_dir /lib/systemd/system)
    set(default_dir /etc/default)
else()
    set(unit_dir ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
    set(default_dir ${CMAKE_INSTALL_PREFIX}/etc/default)
endif()
set(staged ${CMAKE_CURRENT_BINARY_DIR}/service-staged)
file(MAKE_DIRECTORY ${staged})
foreach(unit IN ITEMS tolvane-soak@.service tolvane-soak@.timer)
    file(READ ${TOLVANE_SERVICE_SOURCE}/${unit} text)
    string(REPLACE "/usr/bin/tolvane-soak" "${CMAKE_INSTALL_PREFIX}/${TOLVANE_SERVICE_BINDIR}/tolvane-soak"
                   text "${text}")
    file(WRITE ${staged}/${unit} "${text}")
endforeach()
file(INSTALL ${staged}/tolvane-soak@.service ${staged}/tolvane-soak@.timer
     DESTINATION ${unit_dir} FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(INSTALL ${TOLVANE_SERVICE_SOURCE}/tolvane-soak.default DESTINATION ${default_dir}
     RENAME tolvane-soak FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
