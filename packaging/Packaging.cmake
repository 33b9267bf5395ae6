# What the Debian package installs besides the two programs, and the package
# itself: `cpack -G DEB` in a build folder makes
# orvo-collector_<version>_<arch>.deb (dependencies from the binaries).
set(ORVO_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})
set(ORVO_PACKAGING_OUT ${CMAKE_BINARY_DIR}/packaging)
# The package puts the programs in /usr/bin; the unit names them there.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

# The agent's systemd user unit has one source. An install writes it for the
# orvo-collect it installs (InstallAgentUnit.cmake; the package's is
# /usr/bin/orvo-collect); the application writes the same text for the program
# it carries (SystemdAgentService::unitText, from the header made here).
set(ORVO_UNIT_TEMPLATE ${ORVO_PACKAGING_DIR}/com.quintar.collector.agent.service.in)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ORVO_UNIT_TEMPLATE})
file(READ ${ORVO_UNIT_TEMPLATE} ORVO_AGENT_UNIT_TEMPLATE)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/packaging/AgentUnitTemplate.h
  CONTENT "#pragma once\n// Made by CMake from packaging/com.quintar.collector.agent.service.in.\nnamespace orvo {\ninline constexpr const char* agentUnitTemplate = R\"unit(@ORVO_AGENT_UNIT_TEMPLATE@)unit\";\n}  // namespace orvo\n"
  @ONLY)
target_include_directories(orvo_collector_model PUBLIC ${CMAKE_BINARY_DIR}/generated)
install(CODE "set(ORVO_UNIT_TEMPLATE \"${ORVO_UNIT_TEMPLATE}\")
include(\"${ORVO_PACKAGING_DIR}/InstallAgentUnit.cmake\")")

# The menu entry, and the entry that brings the tray icon back after login.
install(FILES ${ORVO_PACKAGING_DIR}/orvo-collector.desktop DESTINATION share/applications)
# The autostart entry goes to the configuration folder of the prefix in force
# as it installs (`cmake --install --prefix` may name another than the build's):
# /etc/xdg/autostart for /usr (the package), <prefix>/etc/xdg/autostart for any
# other, so that an install into ~/.local writes nothing outside it.
install(CODE "
  if(CMAKE_INSTALL_PREFIX MATCHES \"^/usr/?$\")
    set(orvo_autostart_dir /etc/xdg/autostart)
  else()
    set(orvo_autostart_dir \"\${CMAKE_INSTALL_PREFIX}/etc/xdg/autostart\")
  endif()
  file(INSTALL DESTINATION \"\${orvo_autostart_dir}\" TYPE FILE
       RENAME orvo-collector.desktop FILES \"${ORVO_PACKAGING_DIR}/orvo-collector-autostart.desktop\")
")

# Icons (hicolor): the application's in colour, the tray's symbolic one in a
# single colour; SVG, and PNG sizes drawn from the same SVG at build time.
install(FILES ${ORVO_PACKAGING_DIR}/icons/orvo-collector.svg DESTINATION share/icons/hicolor/scalable/apps)
install(FILES ${ORVO_PACKAGING_DIR}/icons/orvo-collector-symbolic.svg DESTINATION share/icons/hicolor/symbolic/apps)
find_program(ORVO_RSVG_CONVERT rsvg-convert)
set(orvo_generated_files)
if(ORVO_RSVG_CONVERT)
  foreach(size 16 22 24 32 48 64 128 256)
    set(png ${ORVO_PACKAGING_OUT}/icons/${size}x${size}/orvo-collector.png)
    add_custom_command(OUTPUT ${png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${ORVO_PACKAGING_OUT}/icons/${size}x${size}
      COMMAND ${ORVO_RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${ORVO_PACKAGING_DIR}/icons/orvo-collector.svg
      DEPENDS ${ORVO_PACKAGING_DIR}/icons/orvo-collector.svg VERBATIM)
    list(APPEND orvo_generated_files ${png})
    install(FILES ${png} DESTINATION share/icons/hicolor/${size}x${size}/apps)
  endforeach()
else()
  message(WARNING "rsvg-convert not found (Debian package librsvg2-bin): the package gets no PNG icons")
endif()

# Manual pages and the package's changelog, compressed as Debian wants them.
find_program(ORVO_GZIP gzip REQUIRED)
foreach(page orvo-collect.1 orvo-collector.1)
  set(gz ${ORVO_PACKAGING_OUT}/${page}.gz)
  add_custom_command(OUTPUT ${gz}
    COMMAND ${ORVO_GZIP} -9 -n -c ${ORVO_PACKAGING_DIR}/man/${page} > ${gz}
    DEPENDS ${ORVO_PACKAGING_DIR}/man/${page} VERBATIM)
  list(APPEND orvo_generated_files ${gz})
  install(FILES ${gz} DESTINATION share/man/man1)
endforeach()
add_custom_command(OUTPUT ${ORVO_PACKAGING_OUT}/changelog.gz
  COMMAND ${ORVO_GZIP} -9 -n -c ${ORVO_PACKAGING_DIR}/changelog > ${ORVO_PACKAGING_OUT}/changelog.gz
  DEPENDS ${ORVO_PACKAGING_DIR}/changelog VERBATIM)
list(APPEND orvo_generated_files ${ORVO_PACKAGING_OUT}/changelog.gz)
add_custom_target(orvo_packaging_files ALL DEPENDS ${orvo_generated_files})
install(FILES ${ORVO_PACKAGING_OUT}/changelog.gz ${ORVO_PACKAGING_DIR}/copyright
  DESTINATION share/doc/orvo-collector)
install(FILES ${ORVO_PACKAGING_DIR}/lintian-overrides DESTINATION share/lintian/overrides RENAME orvo-collector)

# The package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvo-collector)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Quintar")
set(CPACK_PACKAGE_CONTACT "Quintar Collector Team <collector@quintar.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "legal hold collector for a custodian's computer")
# CPack puts the summary first and indents these lines itself.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "ORVO Collector collects what a law firm's legal hold names from the
custodian's own computer and sends it to the firm's collection server,
with a record of every item. Nothing is collected before the custodian
accepts the firm's scope.

The package holds the command-line collector orvo-collect, its background
agent as a systemd user unit, and the tray application orvo-collector.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://quintar.example/collector")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Text in images is read with the English language data.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "tesseract-ocr-eng")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
# prerm: the agent's user unit stopped and disabled before its program goes.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${ORVO_PACKAGING_DIR}/conffiles ${ORVO_PACKAGING_DIR}/prerm)
set(CPACK_STRIP_FILES ON)
include(CPack)
