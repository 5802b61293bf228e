# Install rules and the Debian package.
#
# `cmake --install build` (prefix /usr in the package) puts the programs in bin/, the
# systemd unit in lib/systemd/system/, the man pages in share/man/, the sysusers.d file
# that makes the `veldgate` system user in lib/sysusers.d/, the documentation in
# share/doc/veldgate/ and the logrotate file in /etc/logrotate.d/. `make package` builds
# build/veldgate_<version>_<arch>.deb from the same rules with CPack.
include(GNUInstallDirs)

# Man pages: markdown sources in docs/man/, turned into roff by scripts/md2man.py.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(VELD_MAN_PAGES veldgate.8 veldgate-start.8 veldgate-setup.1 kestra-sim.1 veld.1)
set(VELD_MAN_OUTPUTS)
foreach(page ${VELD_MAN_PAGES})
  get_filename_component(name ${page} NAME_WLE)
  set(source ${PROJECT_SOURCE_DIR}/docs/man/${name}.md)
  set(output ${PROJECT_BINARY_DIR}/man/${page})
  add_custom_command(
    OUTPUT ${output} ${output}.gz
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/md2man.py --version
            ${PROJECT_VERSION} ${source} ${output}
    DEPENDS ${source} ${PROJECT_SOURCE_DIR}/scripts/md2man.py
    COMMENT "Man page ${page}"
    VERBATIM)
  list(APPEND VELD_MAN_OUTPUTS ${output} ${output}.gz)
  string(REGEX REPLACE "^.*\\." "" section ${page})
  install(FILES ${output}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
          COMPONENT veldgate)
endforeach()
add_custom_target(man ALL DEPENDS ${VELD_MAN_OUTPUTS})

# What the package holds, built alone: `package` itself does not build the whole tree
# (tests and benchmarks are never packaged), so `make package` builds this first.
add_custom_target(package-files DEPENDS veldgate veldgate-start veldgate-setup kestra-sim veld man)
set(CMAKE_SKIP_PACKAGE_ALL_DEPENDENCY ON)
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)  # CPack installs through the preinstall target

install(TARGETS veldgate veldgate-start veldgate-setup kestra-sim veld
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT veldgate)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/VeldGateService.service
        DESTINATION lib/systemd/system COMPONENT veldgate)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/veldgate.sysusers
        DESTINATION lib/sysusers.d RENAME veldgate.conf COMPONENT veldgate)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/veldgate.logrotate
        DESTINATION /etc/logrotate.d RENAME veldgate COMPONENT veldgate)
install(FILES ${PROJECT_SOURCE_DIR}/README.md
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/veldgate COMPONENT veldgate)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/veldgate
        COMPONENT veldgate FILES_MATCHING PATTERN "*.md" PATTERN "man" EXCLUDE)

# The Debian package: only the veldgate component (tests, benchmarks and the libraries
# they build are never installed).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME veldgate)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "VeldGate developers <veldgate@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "branch-office gateway to the registration company's central server")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "The gateway a securities branch office puts between its workstations and the\n\
central server: client logon against its own permission tables, encrypted client\n\
links, one TLS link per client to the central server, signing, audit logs and local\n\
administration. Also holds the start helper, the instance set-up tool, the\n\
workstation client veld and the central-server simulator kestra-sim.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Libraries from dpkg-shlibdeps only: systemd is recommended, not required, so the
# package also installs where systemd does not run (a container); postinst copes.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "systemd | systemd-standalone-sysusers, logrotate")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/postinst
                                       ${PROJECT_SOURCE_DIR}/packaging/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL OFF)
set(CPACK_COMPONENTS_ALL veldgate)
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};veldgate;/")
set(CPACK_STRIP_FILES ON)
include(CPack)
