# Where `cmake --install` puts the program and its desktop integration. Every
# destination is relative, so nothing lands outside the install prefix.
include(GNUInstallDirs)

pkg_check_modules(PIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)
add_executable(icon_sizes ${CMAKE_CURRENT_LIST_DIR}/icon_sizes.cpp)
target_link_libraries(icon_sizes PRIVATE PkgConfig::PIXBUF)

set(PAPERWICK_ICON_SIZES 16 24 32 48 64 128 256)
set(PACKAGING_OUT ${CMAKE_BINARY_DIR}/packaging)
set(ICON_DIR ${PACKAGING_OUT}/icons)
set(ICON_STAMP ${PACKAGING_OUT}/icons.stamp)
set(ICON_SOURCE ${CMAKE_SOURCE_DIR}/assets/public/paperwick-icon.png)
add_custom_command(
  OUTPUT ${ICON_STAMP}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${ICON_DIR}
  COMMAND icon_sizes ${ICON_SOURCE} ${ICON_DIR} ${PAPERWICK_ICON_SIZES}
  COMMAND ${CMAKE_COMMAND} -E touch ${ICON_STAMP}
  DEPENDS icon_sizes ${ICON_SOURCE}
  COMMENT "Making the icon in the theme sizes"
  VERBATIM)

# Documentation files are compressed without names or times, the same bytes on every build.
set(DOC_OUT ${PACKAGING_OUT}/doc)
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in ${DOC_OUT}/changelog @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/com.paperwick.app.metainfo.xml.in
               ${PACKAGING_OUT}/com.paperwick.app.metainfo.xml @ONLY)
add_custom_command(
  OUTPUT ${DOC_OUT}/changelog.gz ${DOC_OUT}/paperwick.1.gz
  COMMAND gzip -9nc ${DOC_OUT}/changelog > ${DOC_OUT}/changelog.gz
  COMMAND gzip -9nc ${CMAKE_CURRENT_LIST_DIR}/paperwick.1 > ${DOC_OUT}/paperwick.1.gz
  DEPENDS ${DOC_OUT}/changelog ${CMAKE_CURRENT_LIST_DIR}/paperwick.1
  COMMENT "Compressing the manual page and the change log")
add_custom_target(desktop_files ALL DEPENDS ${ICON_STAMP} ${DOC_OUT}/changelog.gz
                                            ${DOC_OUT}/paperwick.1.gz)

# The shipped program gets the usual hardening of a distribution build:
# checked string and memory functions, and relocations bound at start-up.
foreach(target paperwick paperwick_app)
  target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
  target_link_options(${target} PRIVATE LINKER:-z,relro,-z,now)
endforeach()

install(TARGETS paperwick RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS paperwick_app RUNTIME DESTINATION ${PAPERWICK_PROGRAM_DIR})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/com.paperwick.app.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
# The session bus starts the program for the desktop (DBusActivatable): its
# service file names the command where it is installed, which only the
# install step knows (the prefix may be given then, and the package's is /usr).
install(CODE "
  set(command \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/paperwick\")
  # The bus reads Exec as a shell would: a path with other characters is
  # quoted, and then every backslash doubled, as in any value of the file.
  if(NOT command MATCHES \"^[A-Za-z0-9/._+,:=@-]+$\")
    string(REPLACE \"\\\\\" \"\\\\\\\\\" command \"\${command}\")
    string(REPLACE \"'\" \"'\\\\\\\\''\" command \"\${command}\")
    set(command \"'\${command}'\")
  endif()
  file(WRITE \"${PACKAGING_OUT}/com.paperwick.app.service\"
       \"[D-BUS Service]\\nName=com.paperwick.app\\nExec=\${command} --gapplication-service\\n\")
")
install(FILES ${PACKAGING_OUT}/com.paperwick.app.service
        DESTINATION ${CMAKE_INSTALL_DATADIR}/dbus-1/services)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/com.paperwick.app.mime.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/mime/packages RENAME com.paperwick.app.xml)
install(FILES ${PACKAGING_OUT}/com.paperwick.app.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(DIRECTORY ${ICON_DIR}/ DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor)
install(FILES ${DOC_OUT}/paperwick.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright ${DOC_OUT}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The Debian package. dpkg-shlibdeps works out Depends from the shared
# libraries the program links; the triggers of shared-mime-info,
# desktop-file-utils and the icon theme update their caches on install.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME paperwick)
set(CPACK_PACKAGE_VENDOR "Emberleaf Works")
set(CPACK_PACKAGE_CONTACT "Emberleaf Works <support@paperwick.example>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "sticky notes that float on the desktop")
set(CPACK_PACKAGE_DESCRIPTION
    "Paperwick shows each note in a small window of its own that floats on the\n\
desktop, and lists every note on a board with search and tags. Notes hold\n\
rich text, checklists and ink; Ctrl+Shift+N makes a new note from any\n\
application, and notes travel in .paperwick files.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://paperwick.example/")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)

# The per-user bundle's scripts; tools/package puts them beside the installed tree.
configure_file(${CMAKE_CURRENT_LIST_DIR}/install.sh.in ${PACKAGING_OUT}/install.sh @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                WORLD_READ WORLD_EXECUTE)
configure_file(${CMAKE_CURRENT_LIST_DIR}/uninstall.sh.in ${PACKAGING_OUT}/uninstall.sh @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                WORLD_READ WORLD_EXECUTE)
