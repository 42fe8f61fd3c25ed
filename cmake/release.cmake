# The release: every architecture's executables, Debian packages and image
# (so it needs OKAYGATE_ALL_PLATFORMS), collected into release/ with their
# SBOM and SHA256SUMS, signed when a GPG key is named by its fingerprint.
set(RELEASE_SIGNING_KEY "" CACHE STRING "Fingerprint of the GPG key that signs the release's SHA256SUMS (none: unsigned)")
if(OKAYGATE_ALL_PLATFORMS)
  add_custom_target(release
    COMMAND ${PROJECT_SOURCE_DIR}/cmake/release.sh ${CMAKE_BINARY_DIR} ${PROJECT_VERSION} ${PROJECT_SOURCE_DIR}
            ${musl_riscv64_prefix} "${RELEASE_SIGNING_KEY}"
    VERBATIM)
  # Every executable first, once; then the packages and the image from them.
  add_dependencies(packages dist)
  add_dependencies(image dist)
  add_dependencies(release packages image)
else()
  add_custom_target(release
    COMMAND ${CMAKE_COMMAND} -E echo "release: every architecture's, so configure with -DOKAYGATE_ALL_PLATFORMS=ON"
    COMMAND ${CMAKE_COMMAND} -E false
    VERBATIM)
endif()
