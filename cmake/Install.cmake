# Install rules and the Debian package (cpack -G DEB).
include(GNUInstallDirs)
# The Debian revision: the package of upstream version 1.0.0 is 1.0.0-1, and
# its changelog (changelog.Debian) starts with that.
set(VEXILOR_DEBIAN_REVISION 1)

foreach(program vexilor-check VexilorMetro Vexilor)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

# The first-run template; the programs look for it in ../share/vexilor/.
install(FILES ${PROJECT_SOURCE_DIR}/Vexilor.ini DESTINATION ${CMAKE_INSTALL_DATADIR}/vexilor)
install(FILES ${PROJECT_SOURCE_DIR}/data/vexilor.desktop ${PROJECT_SOURCE_DIR}/data/vexilor-metro.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/data/vexilor.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

# Man pages, the copyright file and the Debian changelog carry the version and
# the year; man pages and the changelog are installed compressed (gzip -9n:
# no name or time stamp, so that builds are reproducible).
set(docdir ${CMAKE_INSTALL_DATADIR}/doc/vexilor)
set(gen ${PROJECT_BINARY_DIR}/generated)
configure_file(${PROJECT_SOURCE_DIR}/data/debian/copyright.in ${gen}/copyright @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/data/debian/changelog.in ${gen}/changelog.Debian @ONLY)
set(compressed)
foreach(page vexilor-check.1 Vexilor.1 VexilorMetro.1)
  configure_file(${PROJECT_SOURCE_DIR}/data/man/${page} ${gen}/man/${page} @ONLY)
  list(APPEND compressed ${gen}/man/${page})
endforeach()
list(APPEND compressed ${gen}/changelog.Debian)
set(gzipped)
foreach(file ${compressed})
  add_custom_command(OUTPUT ${file}.gz
    COMMAND sh -c "gzip -9n -c \"$1\" > \"$1.gz\"" sh ${file}
    DEPENDS ${file} VERBATIM)
  list(APPEND gzipped ${file}.gz)
endforeach()
add_custom_target(vexilor_docs ALL DEPENDS ${gzipped})
install(FILES ${gen}/man/vexilor-check.1.gz ${gen}/man/Vexilor.1.gz ${gen}/man/VexilorMetro.1.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${gen}/copyright ${gen}/changelog.Debian.gz ${PROJECT_SOURCE_DIR}/README.md
  DESTINATION ${docdir})
# The reference pages the README links to, beside it as in the source tree.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/doc/ DESTINATION ${docdir}/doc FILES_MATCHING PATTERN "*.md")
# Cron, systemd and Prometheus examples, as Debian keeps them.
install(FILES ${PROJECT_SOURCE_DIR}/examples/vexilor-check.cron
  ${PROJECT_SOURCE_DIR}/examples/vexilor-check.service ${PROJECT_SOURCE_DIR}/examples/vexilor-check.timer
  ${PROJECT_SOURCE_DIR}/examples/vexilor-check-serve.service
  ${PROJECT_SOURCE_DIR}/examples/prometheus-vexilor.yml ${PROJECT_SOURCE_DIR}/examples/vexilor-alerts.yml
  DESTINATION ${docdir}/examples)

# The 64-pixel icon, drawn from the about window's picture by a small tool.
if(TARGET vexilor_dialogs)
  add_executable(make-icon ${PROJECT_SOURCE_DIR}/data/MakeIcon.cpp)
  target_link_libraries(make-icon PRIVATE vexilor_dialogs vexilor_warnings)
  set(icon64 ${PROJECT_BINARY_DIR}/icons/64x64/vexilor.png)
  add_custom_command(OUTPUT ${icon64}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/icons/64x64
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 $<TARGET_FILE:make-icon> ${icon64} 64
    DEPENDS make-icon VERBATIM)
  add_custom_target(vexilor_icon ALL DEPENDS ${icon64})
  install(FILES ${icon64} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/64x64/apps)
endif()

set(CPACK_PACKAGE_NAME vexilor)
set(CPACK_PACKAGE_VENDOR Tallomir)
set(CPACK_PACKAGE_CONTACT "Tallomir <info@tallomir.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Status board for servers' ports and HTTP endpoints")
# Lines of at most 80 characters; CPack indents them for the control file.
set(CPACK_PACKAGE_DESCRIPTION "A full-screen dashboard (VexilorMetro), a side bar (Vexilor) and a\n\
command-line checker (vexilor-check) for monitoring systems.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${VEXILOR_DEBIAN_REVISION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://www.tallomir.example")
# Dependencies from the shared libraries the programs actually link (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The windows need the xcb platform plugin, which no program links directly.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
# "Edit INI file..." and the about window's links open through xdg-open.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
include(CPack)
