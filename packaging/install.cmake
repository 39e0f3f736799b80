# Installation (GNUInstallDirs; DESTDIR and CMAKE_INSTALL_PREFIX respected)
# and the Debian package: cpack -G DEB in the build directory.
include(GNUInstallDirs)

# Debian keeps units in /lib/systemd/system; other prefixes get their own
# lib/systemd/system, which systemd also searches (/usr/local among them).
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(_unitdir "/lib/systemd/system")
else()
  set(_unitdir "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
endif()
set(FERRULINK_SYSTEMD_UNITDIR "${_unitdir}" CACHE PATH "Where the systemd units are installed")

set(_pkg "${CMAKE_CURRENT_LIST_DIR}")
set(_out "${PROJECT_BINARY_DIR}/packaging")

# The units name the installed program: ferrulink.service for
# /etc/ferrulink/config.json, the template ferrulink@.service for one
# instance per /etc/ferrulink/NAME.json.
set(FERRULINK_UNIT_WHAT "")
set(FERRULINK_UNIT_CONFIG "/etc/ferrulink/config.json")
set(FERRULINK_UNIT_NAME "ferrulink.service")
configure_file("${_pkg}/systemd/ferrulink.service.in" "${_out}/ferrulink.service" @ONLY)
set(FERRULINK_UNIT_WHAT " (%i)")
set(FERRULINK_UNIT_CONFIG "/etc/ferrulink/%i.json")
set(FERRULINK_UNIT_NAME "ferrulink@%i.service")
configure_file("${_pkg}/systemd/ferrulink.service.in" "${_out}/ferrulink@.service" @ONLY)

# The installed program resolves every symbol at start (BIND_NOW), so that
# its relocation table can be made read-only in full (with -z relro).
include(CheckLinkerFlag)
check_linker_flag(CXX "LINKER:-z,now" FERRULINK_LINKER_Z_NOW)
if(FERRULINK_LINKER_Z_NOW)
  target_link_options(ferrulink PRIVATE "LINKER:-z,now")
endif()

# Man pages and the Debian changelog go out compressed, as Debian wants them.
find_program(FERRULINK_GZIP gzip REQUIRED)
set(_compressed)
foreach(page ferrulink.8 ferrulink.json.5)
  add_custom_command(OUTPUT "${_out}/${page}.gz"
    COMMAND "${FERRULINK_GZIP}" -9nc "${PROJECT_SOURCE_DIR}/man/${page}" > "${_out}/${page}.gz"
    DEPENDS "${PROJECT_SOURCE_DIR}/man/${page}" VERBATIM)
  list(APPEND _compressed "${_out}/${page}.gz")
endforeach()
add_custom_command(OUTPUT "${_out}/changelog.gz"
  COMMAND "${FERRULINK_GZIP}" -9nc "${_pkg}/debian/changelog" > "${_out}/changelog.gz"
  DEPENDS "${_pkg}/debian/changelog" VERBATIM)
add_custom_target(ferrulink_docs ALL DEPENDS ${_compressed} "${_out}/changelog.gz")

install(TARGETS ferrulink RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(FILES "${_out}/ferrulink.8.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man8")
install(FILES "${_out}/ferrulink.json.5.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man5")
install(FILES "${_pkg}/config.json" DESTINATION "${CMAKE_INSTALL_DOCDIR}/examples")
install(FILES "${_pkg}/debian/copyright" DESTINATION "${CMAKE_INSTALL_DOCDIR}")
install(FILES "${_pkg}/debian/lintian-overrides" DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides"
  RENAME ferrulink)
install(FILES "${_out}/changelog.gz" DESTINATION "${CMAKE_INSTALL_DOCDIR}" RENAME changelog.gz)
install(FILES "${_out}/ferrulink.service" "${_out}/ferrulink@.service" DESTINATION "${FERRULINK_SYSTEMD_UNITDIR}")
# The program looks for /etc/ferrulink/config.json whatever the prefix. The
# package ships the folder empty, so an upgrade has nothing there to replace.
install(DIRECTORY DESTINATION "/etc/ferrulink")
# Root-only keys; the unit hands them to the service (LoadCredential=).
install(DIRECTORY DESTINATION "/etc/ferrulink/private" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ferrulink)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "FerruLink developers <ferrulink@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "TLS tunnel daemon")
set(CPACK_PACKAGE_DESCRIPTION "FerruLink listens on TCP ports, in plain TCP or as a TLS server, and relays
every accepted connection to a backend, in plain TCP or as a TLS client.
TLS is tuned per tunnel: client-certificate policy, CA pools, certificate
pinning and a custom settings string. A systemd unit runs it at boot under
an unprivileged user.")
# The package installs where the build was configured for (scripts/package: /usr).
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# adduser makes the service's user; the rest comes from the linked libraries.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  "${_pkg}/debian/postinst" "${_pkg}/debian/prerm" "${_pkg}/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
