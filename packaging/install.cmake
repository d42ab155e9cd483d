# Installation. Everything goes to its fixed place under the system root: the guard runs
# <root>/usr/bin/pmset. The Debian package (debian/, `dpkg-buildpackage -b`) takes its files from
# this install; the unit and the tmpfiles entries are its own (debian/quil-keepawake.service,
# debian/quil-keepawake.tmpfiles), installed where the service manager of the release looks.
include(GNUInstallDirs)

string(REGEX REPLACE "/+$" "" quil_root_prefix "${QUIL_SYSTEM_ROOT}")
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "${quil_root_prefix}/usr")
  message(WARNING "CMAKE_INSTALL_PREFIX is ${CMAKE_INSTALL_PREFIX}, but the guard runs "
                  "${quil_root_prefix}/usr/bin/pmset: "
                  "install with the prefix ${quil_root_prefix}/usr")
endif()

configure_file(${CMAKE_SOURCE_DIR}/packaging/quilclient.pc.in
               ${CMAKE_BINARY_DIR}/packaging/quilclient.pc @ONLY)

# Root-owned and writable by root alone: what a peer's code requirement vouches for.
set(quil_exec_perms OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                    WORLD_EXECUTE)
install(TARGETS quil-keepawake DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}
        PERMISSIONS ${quil_exec_perms})
install(TARGETS pmset quilctl DESTINATION ${CMAKE_INSTALL_BINDIR} PERMISSIONS ${quil_exec_perms})
# The client library and the layers it stands on, as quilclient.pc names them; nothing of the
# guard's side, which no other program links.
install(TARGETS quilclient quil_bridge quil_simulated quil_linux quil_primitives quil_contract
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${CMAKE_SOURCE_DIR}/backend/edge/client/quil_client.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quil)
install(FILES ${CMAKE_BINARY_DIR}/packaging/quilclient.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
# A page for every installed program; quilsim is not installed, so neither is its page.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/man/quilctl.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/man/pmset.8
              ${CMAKE_SOURCE_DIR}/packaging/man/quil-keepawake.8
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/bash-completion/quilctl
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions)
