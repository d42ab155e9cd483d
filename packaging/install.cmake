# Installation and the Debian package. Everything goes to its fixed place under the system root:
# the guard runs <root>/usr/bin/pmset, and systemd finds the unit under <root>/usr/lib/systemd.
# `cmake --install` of a normal build therefore installs into the machine's /usr, and `cpack -G
# DEB` from it makes the package (leases start only on a pre-release build: configure with a
# -pre. version, e.g. -DQUIL_VERSION=1.1.0-pre.1).
include(GNUInstallDirs)

string(REGEX REPLACE "/+$" "" quil_root_prefix "${QUIL_SYSTEM_ROOT}")
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "${quil_root_prefix}/usr")
  message(WARNING "CMAKE_INSTALL_PREFIX is ${CMAKE_INSTALL_PREFIX}, but the guard runs "
                  "${quil_root_prefix}/usr/bin/pmset: install with the prefix ${quil_root_prefix}/usr")
endif()

set(QUIL_GUARD_INSTALLED ${CMAKE_INSTALL_FULL_LIBEXECDIR}/quil-keepawake)
configure_file(${CMAKE_SOURCE_DIR}/packaging/quil-keepawake.service.in
               ${CMAKE_BINARY_DIR}/packaging/quil-keepawake.service @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/packaging/quilclient.pc.in
               ${CMAKE_BINARY_DIR}/packaging/quilclient.pc @ONLY)

# Root-owned and writable by root alone: what a peer's code requirement vouches for.
set(quil_exec_perms OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                    WORLD_EXECUTE)
install(TARGETS quil-keepawake DESTINATION ${CMAKE_INSTALL_LIBEXECDIR} PERMISSIONS ${quil_exec_perms})
install(TARGETS pmset quilctl DESTINATION ${CMAKE_INSTALL_BINDIR} PERMISSIONS ${quil_exec_perms})
# The client library and the layers it stands on (quilclient.pc names them); the guard's library
# and the rest of its layers for a program that serves.
install(TARGETS quilclient quilguard quil_host quil_engine quil_platform quil_primitives quil_contract
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${CMAKE_SOURCE_DIR}/backend/client/quil_client.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quil)
install(FILES ${CMAKE_BINARY_DIR}/packaging/quilclient.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
install(FILES ${CMAKE_BINARY_DIR}/packaging/quil-keepawake.service
        DESTINATION ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/man/quilctl.1 ${CMAKE_SOURCE_DIR}/packaging/man/quilsim.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/bash-completion/quilctl
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/quil-keepawake.tmpfiles
        DESTINATION ${CMAKE_INSTALL_PREFIX}/lib/tmpfiles.d RENAME quil-keepawake.conf)

# The package is the machine's own build only: a sandbox build looks for everything under its
# sandbox root.
if(QUIL_SYSTEM_ROOT STREQUAL "/")
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME quil-keepawake)
  set(CPACK_PACKAGE_VENDOR Mirdle)
  set(CPACK_PACKAGE_CONTACT "Mirdle <quil@mirdle.invalid>")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "keeps the machine awake for a bounded lease")
  set(CPACK_PACKAGE_VERSION ${QUIL_VERSION})
  # 1.1.0-pre.1 sorts before 1.1.0 only as Debian's 1.1.0~pre.1.
  string(REPLACE "-" "~" CPACK_DEBIAN_PACKAGE_VERSION "${QUIL_VERSION}")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  # The programs without their debugging symbols; the archives keep theirs, which linking needs.
  set(CPACK_STRIP_FILES TRUE)
  set(CPACK_DEBIAN_PACKAGE_SECTION admin)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS systemd)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
      ${CMAKE_SOURCE_DIR}/packaging/debian/postinst ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
      ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  include(CPack)
endif()
