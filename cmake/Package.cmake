# The Debian package (cmake --build build --target package):
# build/brenix-davevezorizoro_<version>_amd64.deb with the three programs and
# their manual pages, the service unit, the desktop entry and icon; the group "brenix" is made by the
# maintainer scripts and library dependencies come from dpkg-shlibdeps.
include(GNUInstallDirs)
set(BRENIX_PACKAGING ${CMAKE_SOURCE_DIR}/packaging)

install(TARGETS brenix-headless brenix-guard RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET brenix-davevezorizoro)
  install(TARGETS brenix-davevezorizoro RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES ${BRENIX_PACKAGING}/brenix-guard.service DESTINATION lib/systemd/system
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES ${BRENIX_PACKAGING}/brenix-davevezorizoro.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES ${CMAKE_SOURCE_DIR}/ui/assets-src/logo.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
  RENAME brenix-davevezorizoro.svg PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES ${CMAKE_SOURCE_DIR}/ui/public/logo.png
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps
  RENAME brenix-davevezorizoro.png PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES ${BRENIX_PACKAGING}/copyright
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/brenix-davevezorizoro
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# Manual pages: Markdown in doc/man/, turned into roff by go-md2man and
# compressed as Debian wants them.
find_program(BRENIX_MD2MAN go-md2man REQUIRED)
set(BRENIX_MAN_PAGES brenix-guard.8 brenix-headless.1)
if(TARGET brenix-davevezorizoro)
  list(APPEND BRENIX_MAN_PAGES brenix-davevezorizoro.1)
endif()
set(BRENIX_MAN_OUT "")
foreach(page IN LISTS BRENIX_MAN_PAGES)
  string(REGEX MATCH "[0-9]$" section ${page})
  set(roff ${CMAKE_BINARY_DIR}/man/${page})
  add_custom_command(OUTPUT ${roff}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND ${BRENIX_MD2MAN} -in ${CMAKE_SOURCE_DIR}/doc/man/${page}.md -out ${roff}
    COMMAND gzip -n -9 -f -k ${roff}
    DEPENDS ${CMAKE_SOURCE_DIR}/doc/man/${page}.md
    VERBATIM)
  list(APPEND BRENIX_MAN_OUT ${roff}.gz)
  install(FILES ${roff}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()
add_custom_target(brenix_man_pages ALL DEPENDS ${BRENIX_MAN_OUT})

# Debian wants a compressed changelog beside the copyright file.
set(BRENIX_CHANGELOG ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
file(WRITE ${CMAKE_BINARY_DIR}/packaging/changelog
  "brenix-davevezorizoro (${PROJECT_VERSION}) stable; urgency=medium\n\n"
  "  * Release ${PROJECT_VERSION}.\n\n"
  " -- BrenixDaveVezorizoro developers <dev@brenix.invalid>  Tue, 15 Dec 2026 00:00:00 +0000\n")
add_custom_command(OUTPUT ${BRENIX_CHANGELOG}
  COMMAND gzip -n -9 -c ${CMAKE_BINARY_DIR}/packaging/changelog > ${BRENIX_CHANGELOG}
  DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog)
add_custom_target(brenix_changelog ALL DEPENDS ${BRENIX_CHANGELOG})
install(FILES ${BRENIX_CHANGELOG} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/brenix-davevezorizoro
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brenix-davevezorizoro)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "BrenixDaveVezorizoro developers <dev@brenix.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "guard against ransomware")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Watches chosen folders for files being encrypted, decoy files being\ntouched and known ransomware extensions, stops the process responsible and\nalerts. A system service (brenix-guard) protects for every user; the window\nprogram and brenix-headless are its clients.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${BRENIX_PACKAGING}/postinst ${BRENIX_PACKAGING}/prerm ${BRENIX_PACKAGING}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
include(CPack)
