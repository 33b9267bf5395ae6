# Run as the project installs (`cmake --install`, CPack): writes the agent's
# systemd user unit for the program where this install puts it,
# <prefix>/bin/orvo-collect, so that `--prefix` moves what the unit starts
# with the program (the package's prefix is /usr). Needs ORVO_UNIT_TEMPLATE.
set(orvo_program "${CMAKE_INSTALL_PREFIX}/bin/orvo-collect")
string(REGEX REPLACE "/+" "/" orvo_program "${orvo_program}")
# systemd's rules: specifiers doubled everywhere; in ExecStart, a path with
# more than plain characters quoted, its quotes and backslashes escaped.
string(REPLACE "%" "%%" orvo_condition "${orvo_program}")
if(orvo_program MATCHES "^[A-Za-z0-9/._+-]+$")
  set(orvo_exec "${orvo_program}")
else()
  string(REPLACE "\\" "\\\\" orvo_exec "${orvo_condition}")
  string(REPLACE "\"" "\\\"" orvo_exec "${orvo_exec}")
  set(orvo_exec "\"${orvo_exec}\"")
endif()
file(READ "${ORVO_UNIT_TEMPLATE}" orvo_unit)
string(REPLACE "@ORVO_AGENT_EXEC@" "${orvo_exec}" orvo_unit "${orvo_unit}")
string(REPLACE "@ORVO_AGENT_PROGRAM@" "${orvo_condition}" orvo_unit "${orvo_unit}")
set(orvo_unit_file "${CMAKE_INSTALL_PREFIX}/lib/systemd/user/com.quintar.collector.agent.service")
message(STATUS "Installing: $ENV{DESTDIR}${orvo_unit_file}")
file(WRITE "$ENV{DESTDIR}${orvo_unit_file}" "${orvo_unit}")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "$ENV{DESTDIR}${orvo_unit_file}")
