# Runs at install time (from `cmake --install`, and from CPack for the package), when the
# prefix being installed to is known: installs the systemd unit, the settings file and the
# metrics examples with the paths of that prefix in place of the /usr/bin and /etc of the
# files in contrib/systemd. The caller sets TARNWICK_SOURCE_DIR, TARNWICK_STAGE_DIR (where the
# rewritten files are made), TARNWICK_BINDIR and TARNWICK_DOCDIR (the last two relative to the
# prefix).
#
#   prefix /usr (the package):  /lib/systemd/system/tarnwick.service, /etc/default/tarnwick
#   any other prefix P:         P/lib/systemd/system/tarnwick.service, P/etc/default/tarnwick
set(prefix "${CMAKE_INSTALL_PREFIX}")
if(prefix STREQUAL "/usr")
  set(unitdir /lib/systemd/system)
  set(sysconfdir /etc)
else()
  set(unitdir "${prefix}/lib/systemd/system")
  set(sysconfdir "${prefix}/etc")
endif()
set(bindir "${prefix}/${TARNWICK_BINDIR}")
set(docdir "${prefix}/${TARNWICK_DOCDIR}")
# A directory of its own for each install: two at once (a package and a test install) must not
# write one another's files.
string(RANDOM LENGTH 12 stage_name)
set(stage "${TARNWICK_STAGE_DIR}/${stage_name}")
file(MAKE_DIRECTORY "${stage}")

# Copies contrib/systemd/NAME into the directory DEST (under DESTDIR, which file(INSTALL)
# adds) with this prefix's paths.
function(tarnwick_unit_file name dest)
  file(READ "${TARNWICK_SOURCE_DIR}/contrib/systemd/${name}" text)
  string(REPLACE "/usr/bin/tarnwick" "${bindir}/tarnwick" text "${text}")
  string(REPLACE "/etc/default/tarnwick" "${sysconfdir}/default/tarnwick" text "${text}")
  string(REPLACE "/usr/share/doc/tarnwick" "${docdir}" text "${text}")
  file(WRITE "${stage}/${name}" "${text}")
  file(INSTALL "${stage}/${name}" DESTINATION "${dest}"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endfunction()

tarnwick_unit_file(tarnwick.service "${unitdir}")
tarnwick_unit_file(metrics.conf "${docdir}/examples")
tarnwick_unit_file(tarnwick-metrics.tmpfiles "${docdir}/examples")

# The settings file is the administrator's once installed: a later install keeps it.
if(EXISTS "$ENV{DESTDIR}${sysconfdir}/default/tarnwick")
  message(STATUS "Keeping: $ENV{DESTDIR}${sysconfdir}/default/tarnwick")
else()
  file(INSTALL "${TARNWICK_SOURCE_DIR}/contrib/systemd/tarnwick.default"
       DESTINATION "${sysconfdir}/default" RENAME tarnwick
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()

file(REMOVE_RECURSE "${stage}")
