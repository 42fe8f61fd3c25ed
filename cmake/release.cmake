# The release: every architecture's executables, Debian packages, RPMs and
# image (so it needs OKAYGATE_ALL_PLATFORMS), collected into release/ with
# an apt and a dnf repository of the packages, their SBOM and SHA256SUMS;
# signed when a GPG key is named by its fingerprint (SHA256SUMS, each RPM,
# both repositories). RELEASE_URL is where the release folder is served:
# the repositories' files for users' lists of sources name it.
set(RELEASE_SIGNING_KEY "" CACHE STRING "Fingerprint of the GPG key that signs the release (none: unsigned)")
set(RELEASE_URL "https://okaygate.example.org/release" CACHE STRING
    "Where the release folder is served, for the repositories' okaygate.sources and okaygate.repo")
if(OKAYGATE_ALL_PLATFORMS AND RPMBUILD)
  add_custom_target(release
    COMMAND ${PROJECT_SOURCE_DIR}/cmake/release.sh ${CMAKE_BINARY_DIR} ${PROJECT_VERSION} ${PROJECT_SOURCE_DIR}
            ${okaygate_source_musl_prefix} ${RELEASE_URL} "${RELEASE_SIGNING_KEY}"
    VERBATIM)
  # Every executable first, once; then the packages and the image from them.
  add_dependencies(packages dist)
  add_dependencies(image dist)
  add_dependencies(release packages image)
else()
  add_custom_target(release
    COMMAND ${CMAKE_COMMAND} -E echo
            "release: every architecture's, so configure with -DOKAYGATE_ALL_PLATFORMS=ON, with rpmbuild installed (./setup.sh --test)"
    COMMAND ${CMAKE_COMMAND} -E false
    VERBATIM)
endif()
