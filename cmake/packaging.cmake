# Installation (cmake --install) and the Debian package (cpack -G DEB). With the usual prefix /usr the
# configuration goes to /etc/kiv-master, the unit to /usr/lib/systemd/system.
include(GNUInstallDirs)

install(TARGETS kiv-master kiv-bench RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The unit's working directory: the files the service looks for there. server-test.yaml is left out:
# the unit runs MODE=prod unless /etc/default/kiv-master says otherwise, and the sample stays in the docs.
# The directory is chosen when installing, not when configuring: the package installs with the prefix /usr,
# whose configuration belongs in /etc, while a plain cmake --install keeps to its prefix (/usr/local/etc).
install(CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(kiv_etc /etc)
  else()
    set(kiv_etc \"\${CMAKE_INSTALL_PREFIX}/etc\")
  endif()
  file(INSTALL DESTINATION \"\${kiv_etc}/kiv-master\" TYPE FILE
       FILES \"${PROJECT_SOURCE_DIR}/config/server-prod.yaml\" \"${PROJECT_SOURCE_DIR}/config/server-dev.yaml\")
  file(INSTALL DESTINATION \"\${kiv_etc}/default\" TYPE FILE
       FILES \"${PROJECT_SOURCE_DIR}/packaging/kiv-master.default\" RENAME kiv-master)
")
install(FILES packaging/kiv-master.service DESTINATION lib/systemd/system)
install(FILES README.md config/server-dev.yaml config/server-test.yaml config/server-prod.yaml
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_PACKAGE_NAME kiv-master)
set(CPACK_PACKAGE_VENDOR "kiv-master")
set(CPACK_PACKAGE_CONTACT "kiv-master maintainers <kiv-master@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "group master election service for fleets of WebSocket worker nodes")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Install into a staging DESTDIR with the package's prefix, so the install code above sees /usr.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# The shared libraries' packages come from what the binaries link (dpkg-shlibdeps); adduser for postinst.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "redis-server")
# conffiles: an upgrade keeps what the operator changed in /etc.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${PROJECT_SOURCE_DIR}/packaging/conffiles;${PROJECT_SOURCE_DIR}/packaging/postinst;${PROJECT_SOURCE_DIR}/packaging/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
