# Install rules (`cmake --install`) and the Debian package (`cpack -G DEB`).
#
#   bin/                       tarnwick, tarnwick-testpool
#   share/man/man1/            tarnwick.1 (gzip-compressed when gzip is at hand, as Debian ships pages)
#   share/doc/tarnwick/        README.md, examples/tarnwick.service
include(GNUInstallDirs)

install(TARGETS tarnwick tarnwick-testpool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

set(TARNWICK_MAN_PAGE ${PROJECT_SOURCE_DIR}/docs/tarnwick.1)
find_program(TARNWICK_GZIP gzip)
if(TARNWICK_GZIP)
  # -n leaves the name and time stamp out, so the package is the same from build to build.
  set(man_gz ${PROJECT_BINARY_DIR}/docs/tarnwick.1.gz)
  add_custom_command(OUTPUT ${man_gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/docs
    COMMAND ${TARNWICK_GZIP} -9 -n -c ${TARNWICK_MAN_PAGE} > ${man_gz}
    DEPENDS ${TARNWICK_MAN_PAGE}
    VERBATIM)
  add_custom_target(tarnwick_man ALL DEPENDS ${man_gz})
  install(FILES ${man_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  install(FILES ${TARNWICK_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# An example only: it has to be edited (pool, address) before it can be enabled, so it is
# not put where systemd would find it.
install(FILES ${PROJECT_SOURCE_DIR}/contrib/systemd/tarnwick.service
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarnwick)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "tarnwick developers")
set(CPACK_PACKAGE_CONTACT "tarnwick developers <tarnwick@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "command-line CPU miner for the quorl proof of work")
set(CPACK_PACKAGE_DESCRIPTION
  "tarnwick mines for a pool over a line-JSON TCP protocol or HTTP polling, on one worker\n\
thread per logical processor, and reports through time-stamped log lines and one-line\n\
JSON status records on standard output. It checks its proof of work against a real\n\
block before it mines. The package also holds tarnwick-testpool, a small local pool\n\
for trying the miner out.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")

# Run-time dependencies, named for Debian 12. When dpkg-shlibdeps is there it lists, with
# their versions, the shared libraries the binaries really load (libgmp10, libcurl4, libc6,
# libstdc++6, libgcc-s1). libgmpxx4ldbl is named by hand as well: the programs are built
# against the GMP C++ interface, whose library the linker drops while only its inline parts are
# used; listing it keeps the package whole when compiled parts come into use.
# Without dpkg-shlibdeps the whole list is given by hand.
find_program(TARNWICK_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(TARNWICK_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libgmpxx4ldbl")
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
      "libgmp10, libgmpxx4ldbl, libcurl4, libc6, libstdc++6, libgcc-s1")
endif()

include(CPack)
