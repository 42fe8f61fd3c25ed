# The Debian package and the RPM. `cpack -G DEB` in a build folder makes
# okaygate_<version>_<arch>.deb for that build's architecture, with the
# executables in /usr/bin (okaygate and its ready probe), their compressed
# manual pages, the copyright file, the changelog, lintian's overrides
# (each explained in the file), the systemd service and the documentation.
#
# Installed components: "runtime" (executable, manual page) goes everywhere;
# "license" (LICENSE) only into a plain `cmake --install`, since a Debian
# package carries its licence in the copyright file; "debian" only into the
# package.

# Compressed as Debian wants them, reproducibly (no name, no time stamp).
foreach(file okaygate.8 okaygate-ready.8 changelog)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/${file}.gz
    COMMAND gzip -9 -n -c ${PROJECT_BINARY_DIR}/${file} > ${PROJECT_BINARY_DIR}/${file}.gz
    DEPENDS ${PROJECT_BINARY_DIR}/${file})
endforeach()
add_custom_target(compressed_docs ALL DEPENDS ${PROJECT_BINARY_DIR}/okaygate.8.gz ${PROJECT_BINARY_DIR}/okaygate-ready.8.gz
                  ${PROJECT_BINARY_DIR}/changelog.gz)

# Folders that installing makes as Debian wants them, whatever the umask.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)
install(TARGETS okaygate okaygate-ready RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(FILES ${PROJECT_BINARY_DIR}/okaygate.8.gz ${PROJECT_BINARY_DIR}/okaygate-ready.8.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT runtime)
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT license)
install(FILES cmake/debian/copyright ${PROJECT_BINARY_DIR}/changelog.gz
        DESTINATION share/doc/okaygate COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES cmake/debian/lintian-overrides DESTINATION share/lintian/overrides RENAME okaygate
        COMPONENT debian EXCLUDE_FROM_ALL)
# The service, installed but not enabled (`systemctl enable --now okaygate`),
# and the example of a unit that it holds back.
install(FILES examples/systemd/okaygate.service DESTINATION lib/systemd/system COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES examples/systemd/okaygate-dependent.service DESTINATION share/doc/okaygate/examples
        COMPONENT debian EXCLUDE_FROM_ALL)
# The documentation, its links between pages kept: README.md beside docs/.
install(FILES README.md DESTINATION share/doc/okaygate COMPONENT debian EXCLUDE_FROM_ALL)
install(DIRECTORY docs/ DESTINATION share/doc/okaygate/docs COMPONENT debian EXCLUDE_FROM_ALL FILES_MATCHING PATTERN "*.md")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME okaygate)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "The okaygate developers <okaygate@example.org>")
# The package's changelog: CHANGELOG.md in Debian's format, an entry per
# release (the RPM's is made from it too, by cmake/rpm.sh).
execute_process(COMMAND ${PROJECT_SOURCE_DIR}/cmake/changelog.sh debian ${PROJECT_SOURCE_DIR}/CHANGELOG.md
                        ${CPACK_PACKAGE_CONTACT}
                OUTPUT_FILE ${PROJECT_BINARY_DIR}/changelog ERROR_VARIABLE changelog_error RESULT_VARIABLE changelog_failed)
if(changelog_failed)
  message(FATAL_ERROR "okaygate: ${changelog_error}")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/changelog.sh)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "start-up gate that waits for a marker file, then idles")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "okaygate waits until the marker file /etc/i_am_okay can be opened for
reading, checking every 10 seconds and writing a timestamped wait message
to standard error after each failed check. Once the marker opens, it
writes two announcements and then idles, asleep and silent, until a
signal ends it. It is meant as the entrypoint of a container (often as
PID 1) or as a service, and is one small static executable. Its probe,
okaygate-ready, tells health checks and systemd when the gate has passed.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${okaygate_platform_${OKAYGATE_PLATFORM}_debian})
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL runtime debian)
set(CPACK_PACKAGE_FILE_NAME okaygate_${PROJECT_VERSION}_${CPACK_DEBIAN_PACKAGE_ARCHITECTURE})
# Every file owned by root, whoever builds it.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

# The Debian package and the RPM of this machine's architecture (or of every
# one, with OKAYGATE_ALL_PLATFORMS), into packages/: cpack in that
# architecture's build of the dist target, and cmake/rpm.sh; each named by
# Debian's and RPM's name of the platform (cmake/platforms.txt).
find_program(RPMBUILD rpmbuild)
set(package_files)
file(GLOB doc_pages CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
foreach(platform IN LISTS OKAYGATE_TARGET_PLATFORMS)
  set(deb_name okaygate_${PROJECT_VERSION}_${okaygate_platform_${platform}_debian}.deb)
  set(deb_file ${CMAKE_BINARY_DIR}/packages/${deb_name})
  # Each platform's cpack stages in a folder of its own, so that the
  # packages can be made side by side (make -j).
  set(staging ${CMAKE_BINARY_DIR}/packages/${platform}.staging)
  add_custom_command(OUTPUT ${deb_file}
    COMMAND ${CMAKE_COMMAND} -E env --unset=MAKEFLAGS --unset=MFLAGS ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR}/dist-build/${platform}
    # Every time in the package is the commit's (or $SOURCE_DATE_EPOCH's),
    # so that two builds of one commit give the same file; and its staging
    # made under umask 022, since the package keeps the modes of the
    # folders there, whatever the umask of whoever builds.
    COMMAND sh -c "umask 022 && SOURCE_DATE_EPOCH=\${SOURCE_DATE_EPOCH:-$(git -C \"$0\" log -1 --format=%ct 2> /dev/null || echo 0)} exec \"$1\" -G DEB -B \"$2\" --config \"$3\""
            ${PROJECT_SOURCE_DIR} ${CMAKE_CPACK_COMMAND} ${staging}
            ${CMAKE_BINARY_DIR}/dist-build/${platform}/CPackConfig.cmake
    COMMAND ${CMAKE_COMMAND} -E rename ${staging}/${deb_name} ${deb_file}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${staging}
    DEPENDS ${CMAKE_BINARY_DIR}/dist/okaygate-linux-${platform} okaygate.8.in okaygate-ready.8.in cmake/packaging.cmake cmake/platforms.txt
            examples/systemd/okaygate.service examples/systemd/okaygate-dependent.service
            cmake/debian/copyright CHANGELOG.md cmake/changelog.sh cmake/debian/lintian-overrides README.md ${doc_pages}
    COMMENT "okaygate_${PROJECT_VERSION}_${okaygate_platform_${platform}_debian}.deb"
    VERBATIM)
  list(APPEND package_files ${deb_file})

  # The RPM beside it, of the same files (cmake/rpm.sh), from the same
  # executables: nothing compiled for it. (Where rpmbuild is missing, the
  # Debian package alone: ./setup.sh --test installs it.)
  if(NOT RPMBUILD)
    continue()
  endif()
  set(rpm_file ${CMAKE_BINARY_DIR}/packages/okaygate-${PROJECT_VERSION}-1.${okaygate_platform_${platform}_rpm}.rpm)
  add_custom_command(OUTPUT ${rpm_file}
    COMMAND ${PROJECT_SOURCE_DIR}/cmake/rpm.sh ${CMAKE_BINARY_DIR}/packages ${PROJECT_VERSION} ${okaygate_platform_${platform}_rpm}
            ${CMAKE_BINARY_DIR}/dist/okaygate-linux-${platform} ${CMAKE_BINARY_DIR}/dist/okaygate-ready-linux-${platform}
            ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}
    DEPENDS ${CMAKE_BINARY_DIR}/dist/okaygate-linux-${platform} ${PROJECT_BINARY_DIR}/okaygate.8.gz
            ${PROJECT_BINARY_DIR}/okaygate-ready.8.gz cmake/rpm.sh cmake/rpm/okaygate.rpmbuild CHANGELOG.md cmake/changelog.sh examples/systemd/okaygate.service
            examples/systemd/okaygate-dependent.service cmake/debian/copyright LICENSE README.md ${doc_pages}
    COMMENT "okaygate-${PROJECT_VERSION}-1.${okaygate_platform_${platform}_rpm}.rpm"
    VERBATIM)
  list(APPEND package_files ${rpm_file})
endforeach()
add_custom_target(packages DEPENDS ${package_files})
