# Run by `cmake --install` (and so by cpack): the door's system files, made
# from contrib/*.in with the paths of the prefix being installed to, so that
# `cmake --install build --prefix P` and the Debian package (prefix /usr)
# each name their own relayer-door, relayer and transfer programs. The
# prefix is known only now, not when the build was configured.
#
# Expects RELAYER_SOURCE_DIR, RELAYER_WORK_DIR (a folder of the build for the
# made files), RELAYER_BIN_SUBDIR, RELAYER_TOOLS_SUBDIR and RELAYER_DOC_SUBDIR
# (relative to the prefix), RELAYER_USER.
#
#   P/lib/systemd/system/   relayer-door.socket, relayer-door.service,
#                           relayer-door-inetd.socket, relayer-door-inetd@.service
#   P/lib/sysusers.d/       relayer.conf: the system user of the units
#   ETC/default/            relayer-door: the system folder and door options
#   ETC/logrotate.d/        relayer-door: the door's log
#   P/share/doc/relayer/contrib/inetd.conf   the inetd line
# where ETC is /etc for the prefix /usr and P/etc for any other.
set(prefix "${CMAKE_INSTALL_PREFIX}")
if(prefix STREQUAL "/usr")
  set(RELAYER_SYSCONFDIR /etc)
else()
  set(RELAYER_SYSCONFDIR "${prefix}/etc")
endif()
set(RELAYER_BINDIR "${prefix}/${RELAYER_BIN_SUBDIR}")
set(RELAYER_TOOLSDIR "${prefix}/${RELAYER_TOOLS_SUBDIR}")
# systemd's LogsDirectory= is always under /var/log.
set(RELAYER_LOGDIR /var/log/relayer-door)

foreach(entry
    "relayer-door.socket|lib/systemd/system|relayer-door.socket"
    "relayer-door.service|lib/systemd/system|relayer-door.service"
    "relayer-door-inetd.socket|lib/systemd/system|relayer-door-inetd.socket"
    "relayer-door-inetd@.service|lib/systemd/system|relayer-door-inetd@.service"
    "relayer.sysusers|lib/sysusers.d|relayer.conf"
    "relayer-door.default|@ETC@/default|relayer-door"
    "relayer-door.logrotate|@ETC@/logrotate.d|relayer-door"
    "inetd.conf|${RELAYER_DOC_SUBDIR}/contrib|inetd.conf")
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 source)
  list(GET parts 1 folder)
  list(GET parts 2 name)
  if(folder MATCHES "^@ETC@(.*)$")
    set(folder "${RELAYER_SYSCONFDIR}${CMAKE_MATCH_1}")
  else()
    set(folder "${prefix}/${folder}")
  endif()
  configure_file("${RELAYER_SOURCE_DIR}/contrib/${source}.in" "${RELAYER_WORK_DIR}/${name}" @ONLY)
  file(INSTALL DESTINATION "${folder}" TYPE FILE PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
    FILES "${RELAYER_WORK_DIR}/${name}")
endforeach()
