# Install rules (`cmake --install`) and the Debian package (`cpack -G DEB`).
#
#   bin/                       tarnwick, tarnwick-testpool, tarnwick-textfile
#   share/man/man1/            their manual pages
#   share/doc/tarnwick/        README.md, copyright, changelog.gz, examples/metrics.conf,
#                              examples/tarnwick-metrics.tmpfiles
#   lib/systemd/system/        tarnwick.service (/lib/systemd/system for the prefix /usr)
#   etc/default/tarnwick       the service's settings (/etc/default/tarnwick for /usr)
include(GNUInstallDirs)

install(TARGETS tarnwick tarnwick-testpool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The compiler's version notes (.comment) are of no use at run time; Debian's own packages
# drop them as they strip, and so does this install when objcopy is at hand.
find_program(TARNWICK_OBJCOPY objcopy)
if(TARNWICK_OBJCOPY)
  foreach(prog tarnwick tarnwick-testpool)
    install(CODE "execute_process(COMMAND \"${TARNWICK_OBJCOPY}\" --remove-section=.comment
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${prog}\")")
  endforeach()
endif()
install(PROGRAMS ${PROJECT_SOURCE_DIR}/contrib/prometheus/tarnwick-textfile
        DESTINATION ${CMAKE_INSTALL_BINDIR})

# Manual pages and the package changelog, gzip-compressed as Debian ships them when gzip is at
# hand (-n leaves the name and time stamp out, so the package is the same from build to build).
find_program(TARNWICK_GZIP gzip)
set(gz_dir ${PROJECT_BINARY_DIR}/docs)
function(tarnwick_install_gz src name destination)
  if(TARNWICK_GZIP)
    set(gz ${gz_dir}/${name}.gz)
    add_custom_command(OUTPUT ${gz}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${gz_dir}
      COMMAND ${TARNWICK_GZIP} -9 -n -c ${src} > ${gz}
      DEPENDS ${src}
      VERBATIM)
    string(MAKE_C_IDENTIFIER ${name} target)
    add_custom_target(tarnwick_gz_${target} ALL DEPENDS ${gz})
    install(FILES ${gz} DESTINATION ${destination})
  else()
    install(FILES ${src} DESTINATION ${destination} RENAME ${name})
  endif()
endfunction()
foreach(page tarnwick tarnwick-testpool tarnwick-textfile)
  tarnwick_install_gz(${PROJECT_SOURCE_DIR}/docs/${page}.1 ${page}.1 ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
# The project's own package, so its changelog has the name Debian gives a native package's.
tarnwick_install_gz(${PROJECT_SOURCE_DIR}/cmake/deb/changelog changelog ${CMAKE_INSTALL_DOCDIR})

# The chain library's error table keeps one misspelt message word for word, since programs
# match on these texts. Some overrides hold only for the code of one architecture's compiler
# (lintian warns of an override that matches nothing): lintian-overrides.<architecture>.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(deb_arch arm64)
else()
  set(deb_arch amd64)
endif()
file(READ ${PROJECT_SOURCE_DIR}/cmake/deb/lintian-overrides overrides)
if(EXISTS ${PROJECT_SOURCE_DIR}/cmake/deb/lintian-overrides.${deb_arch})
  file(READ ${PROJECT_SOURCE_DIR}/cmake/deb/lintian-overrides.${deb_arch} arch_overrides)
  string(APPEND overrides "${arch_overrides}")
endif()
file(WRITE ${PROJECT_BINARY_DIR}/lintian-overrides "${overrides}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/cmake/deb/lintian-overrides ${PROJECT_SOURCE_DIR}/cmake/deb/lintian-overrides.${deb_arch})
install(FILES ${PROJECT_BINARY_DIR}/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME tarnwick)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/cmake/deb/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The systemd unit, its settings file and the metrics examples, with the paths of the prefix
# that is being installed to, known only at install time.
install(CODE "set(TARNWICK_SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")
  set(TARNWICK_STAGE_DIR \"${PROJECT_BINARY_DIR}/unit-files\")
  set(TARNWICK_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(TARNWICK_DOCDIR \"${CMAKE_INSTALL_DOCDIR}\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/unit-files.cmake\")")

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarnwick)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The tarnwick developers")
set(CPACK_PACKAGE_CONTACT "The tarnwick developers <maintainers@tarnwick.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "CPU miner for the quorl proof of work")
# Extended description: lines of at most 80 characters; CPack indents each by one space.
set(CPACK_PACKAGE_DESCRIPTION
  "tarnwick mines for a pool over a line protocol (JSON lines over TCP) or HTTP\n\
polling, on one worker thread per logical processor. It reports through\n\
time-stamped log lines and one-line JSON status records on standard output,\n\
and checks its proof of work against a real block before it mines.\n\
.\n\
The package also holds tarnwick-testpool, a small local pool for trying the\n\
miner out, tarnwick-textfile, which turns the status records into metrics for\n\
the node exporter's textfile collector, and a systemd service, installed\n\
disabled: it mines once /etc/default/tarnwick names the payout address.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Installed into a staging DESTDIR with the prefix /usr itself, so that the unit names /usr/bin
# and the files outside the prefix (/lib/systemd/system, /etc/default) land in the package.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
# The maintainer scripts (stop on removal, systemd reloads, enablement kept over upgrades) and
# the settings file as a conffile.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/cmake/deb/postinst ${PROJECT_SOURCE_DIR}/cmake/deb/prerm
    ${PROJECT_SOURCE_DIR}/cmake/deb/postrm ${PROJECT_SOURCE_DIR}/cmake/deb/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# CPack takes the host's architecture (dpkg --print-architecture); a cross build names the
# target's.
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
endif()
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")

# Run-time dependencies. When dpkg-shlibdeps is there it lists, with their versions, the shared
# libraries the binaries really load (libgmp10, libcurl4, libssl3, libc6, libstdc++6,
# libgcc-s1); without it the same list is given by hand. python3 runs tarnwick-textfile.
find_program(TARNWICK_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(TARNWICK_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3")
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libgmp10, libcurl4, libssl3, libc6, libstdc++6, libgcc-s1, python3")
endif()

include(CPack)
