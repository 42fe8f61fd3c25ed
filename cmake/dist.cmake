# Every architecture's executables, static against musl, into
# dist/okaygate-linux-<platform> and dist/okaygate-ready-linux-<platform>:
# one build of this same project per platform of cmake/platforms.txt, with
# its toolchain description in cmake/toolchains, and no tests. The dist
# target makes every platform's executables (it needs the cross compilers
# of ./setup.sh --test); the packages and image targets take this
# machine's platform alone, or all of them with -DOKAYGATE_ALL_PLATFORMS=ON.
# The musl of a platform whose table says "source", which Debian does not
# package, is built first from Debian's source package.
option(OKAYGATE_ALL_PLATFORMS "The packages and image targets make every architecture's, not only this machine's" OFF)
# Or a few of them, named: -DOKAYGATE_TARGET_PLATFORMS="amd64;arm64".
set(OKAYGATE_TARGET_PLATFORMS "" CACHE STRING "The platforms whose packages and images are made (default: this machine's, or every one with OKAYGATE_ALL_PLATFORMS)")
if(OKAYGATE_ALL_PLATFORMS)
  set(OKAYGATE_TARGET_PLATFORMS ${OKAYGATE_PLATFORMS})
elseif(NOT OKAYGATE_TARGET_PLATFORMS)
  set(OKAYGATE_TARGET_PLATFORMS ${OKAYGATE_PLATFORM})
endif()
foreach(platform IN LISTS OKAYGATE_TARGET_PLATFORMS)
  if(NOT platform IN_LIST OKAYGATE_PLATFORMS)
    message(FATAL_ERROR "okaygate: OKAYGATE_TARGET_PLATFORMS names ${platform}, not one of: ${OKAYGATE_PLATFORMS}")
  endif()
endforeach()
# Each such musl: made by this build, or one made before, by another build
# or by cmake/musl-from-source.sh: its folder (PREFIX), so that several
# builds make it once (OKAYGATE_<NAME>_MUSL: OKAYGATE_RISCV64_MUSL for riscv64's).
set(okaygate_source_musl_prefix)
foreach(platform IN LISTS OKAYGATE_PLATFORMS)
  if(NOT okaygate_platform_${platform}_musl STREQUAL source)
    continue()
  endif()
  string(TOUPPER ${platform} upper)
  set(OKAYGATE_${upper}_MUSL "" CACHE PATH "A ${platform} musl made before from Debian's source package (cmake/musl-from-source.sh's PREFIX; default: the build makes one)")
  if(OKAYGATE_${upper}_MUSL)
    set(prefix ${OKAYGATE_${upper}_MUSL})
    if(NOT EXISTS ${prefix}/lib/libc.a)
      message(FATAL_ERROR "okaygate: OKAYGATE_${upper}_MUSL has no lib/libc.a: ${prefix}")
    endif()
  else()
    set(prefix ${CMAKE_BINARY_DIR}/musl-${platform}/prefix)
    string(REPLACE "-linux-gnu" "-linux-musl" musl_target ${okaygate_platform_${platform}_triple})
    add_custom_command(OUTPUT ${prefix}/lib/libc.a
      COMMAND ${PROJECT_SOURCE_DIR}/cmake/musl-from-source.sh ${CMAKE_BINARY_DIR}/musl-${platform} ${prefix}
              ${musl_target} ${okaygate_platform_${platform}_triple}-
      DEPENDS cmake/musl-from-source.sh
      COMMENT "musl for linux/${platform}, from Debian's source package"
      VERBATIM)
  endif()
  set(musl_prefix_${platform} ${prefix})
  # The SBOM reads the Debian version of one (all are of this machine's
  # musl-dev's).
  if(NOT okaygate_source_musl_prefix)
    set(okaygate_source_musl_prefix ${prefix})
  endif()
endforeach()
set(dist_files)
foreach(platform IN LISTS OKAYGATE_PLATFORMS)
  set(musl_built)
  set(musl_option)
  if(okaygate_platform_${platform}_musl STREQUAL source)
    set(musl_built ${musl_prefix_${platform}}/lib/libc.a)
    set(musl_option -DOKAYGATE_MUSL_PREFIX=${musl_prefix_${platform}})
  endif()
  set(dist_build ${CMAKE_BINARY_DIR}/dist-build/${platform})
  set(dist_file ${CMAKE_BINARY_DIR}/dist/okaygate-linux-${platform})
  set(ready_file ${CMAKE_BINARY_DIR}/dist/okaygate-ready-linux-${platform})
  add_custom_command(OUTPUT ${dist_file}
    COMMAND ${CMAKE_COMMAND} -S ${PROJECT_SOURCE_DIR} -B ${dist_build} -DBUILD_TESTING=OFF
            -DCMAKE_BUILD_TYPE=MinSizeRel -DOKAYGATE_LIBC=musl ${musl_option}
            --toolchain ${PROJECT_SOURCE_DIR}/cmake/toolchains/linux-${platform}.cmake
    # A build of its own: the outer make's job server is not passed down.
    COMMAND ${CMAKE_COMMAND} -E env --unset=MAKEFLAGS --unset=MFLAGS ${CMAKE_COMMAND} --build ${dist_build} --target okaygate okaygate-ready
    COMMAND ${CMAKE_COMMAND} -E copy ${dist_build}/okaygate ${dist_file}
    COMMAND ${CMAKE_COMMAND} -E copy ${dist_build}/okaygate-ready ${ready_file}
    BYPRODUCTS ${ready_file}
    DEPENDS ${OKAYGATE_SOURCES} ${OKAYGATE_READY_SOURCES} CMakeLists.txt cmake/musl.cmake cmake/platform.cmake cmake/platforms.txt cmake/toolchains/linux-${platform}.cmake
            ${musl_built}
    COMMENT "okaygate for linux/${platform}"
    VERBATIM)
  list(APPEND dist_files ${dist_file})
  set(dist_file_${platform} ${dist_file})
endforeach()
# Part of every build of the tests, which check each executable.
if(BUILD_TESTING)
  add_custom_target(dist ALL DEPENDS ${dist_files})
else()
  add_custom_target(dist DEPENDS ${dist_files})
endif()

# The sizes that docs/footprint.md and the README list, written again from
# this build's executables (bench/sizes.sh; the test
# documentation_lists_the_built_sizes compares them):
# cmake --build build --target footprint-sizes
add_custom_target(footprint-sizes
  COMMAND ${PROJECT_SOURCE_DIR}/bench/sizes.sh ${CMAKE_BINARY_DIR} --write ${PROJECT_SOURCE_DIR}
  VERBATIM)
add_dependencies(footprint-sizes dist okaygate okaygate-ready)
