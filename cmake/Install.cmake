# Installation and the Debian package.
#
#   cmake --install build --prefix PREFIX     installs into PREFIX
#   make package                              builds the .deb (CPack)
#
# Layout under PREFIX: bin/dmhost; the plug-in, the VM information service
# and the platform library in lib[/<triplet>]/vsdatareaders/ (a private
# folder: the host loads the plug-in with dlopen, nothing links against
# them); the documents, copyright and changelog in share/doc/vsdatareaders/;
# the manual page; bash completion.

set(VS_PRIVATE_LIB_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(TARGETS VSDataReaders VMInfo vsplatform nbdkit-dmhost-plugin
        LIBRARY DESTINATION ${VS_INSTALL_PKGLIBDIR} PERMISSIONS ${VS_PRIVATE_LIB_PERMISSIONS})
if(TARGET dmhost)
  install(TARGETS dmhost RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# The manual page and the changelog are compressed the way Debian wants them
# (gzip -9n: no name or time stamp, so the package builds reproducibly).
find_program(GZIP_PROGRAM gzip REQUIRED)
set(VS_MAN_PAGE ${CMAKE_BINARY_DIR}/share/dmhost.1.gz)
configure_file(${CMAKE_SOURCE_DIR}/docs/dmhost.1 ${CMAKE_BINARY_DIR}/share/dmhost.1 @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.in ${CMAKE_BINARY_DIR}/share/changelog @ONLY)
add_custom_command(OUTPUT ${VS_MAN_PAGE} ${CMAKE_BINARY_DIR}/share/changelog.gz
  COMMAND ${GZIP_PROGRAM} -9nkf ${CMAKE_BINARY_DIR}/share/dmhost.1
  COMMAND ${GZIP_PROGRAM} -9nkf ${CMAKE_BINARY_DIR}/share/changelog
  DEPENDS ${CMAKE_BINARY_DIR}/share/dmhost.1 ${CMAKE_BINARY_DIR}/share/changelog
  COMMENT "Compressing the manual page and the changelog")
add_custom_target(vsmanpage ALL DEPENDS ${VS_MAN_PAGE} ${CMAKE_BINARY_DIR}/share/changelog.gz)

install(FILES ${VS_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/dmhost.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME dmhost)
file(GLOB VS_DOCS ${CMAKE_SOURCE_DIR}/docs/*.md)
install(FILES README.md ${VS_DOCS} packaging/copyright ${CMAKE_BINARY_DIR}/share/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# --- the Debian package
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Virtual-server data readers maintainers <maintainers@vsdatareaders.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "data readers that copy virtual machines out of datastore snapshots")
# The synopsis comes from the summary; this is the extended description.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "A plug-in library of data readers for a store node's data mover, with a
 local platform, a local VM information service that treats a folder as a
 mounted datastore snapshot, and the host program dmhost, which copies
 virtual machines out of such a folder into a stream and lists, verifies
 and restores streams.")
# The completion file is sourced by bash-completion, which defines the
# helpers it calls.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "bash-completion")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps must find the package's own private libraries.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
include(CPack)
