# Every architecture's executables, static against musl, into
# dist/okaygate-linux-<platform> and dist/okaygate-ready-linux-<platform>:
# one build of this same project per toolchain description in
# cmake/toolchains, with no tests. The dist target makes all ten platforms'
# executables (nine builds: armv5 serves linux/arm/v5 and linux/arm/v6; it
# needs the cross compilers of ./setup.sh --test); the packages and image
# targets take this machine's platform alone, or all of them with
# -DOKAYGATE_ALL_PLATFORMS=ON. riscv64's musl, which Debian does not
# package, is built first from Debian's source package.
option(OKAYGATE_ALL_PLATFORMS "The packages and image targets make every architecture's, not only this machine's" OFF)
set(OKAYGATE_PLATFORMS amd64 arm64 arm ppc64le s390x 386 armv5 mips64le riscv64)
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
# Or one made before, by another build or by cmake/musl-from-source.sh: its
# folder (PREFIX), so that several builds make it once.
set(OKAYGATE_RISCV64_MUSL "" CACHE PATH "A riscv64 musl made before from Debian's source package (cmake/musl-from-source.sh's PREFIX; default: the build makes one)")
if(OKAYGATE_RISCV64_MUSL)
  set(musl_riscv64_prefix ${OKAYGATE_RISCV64_MUSL})
  if(NOT EXISTS ${musl_riscv64_prefix}/lib/libc.a)
    message(FATAL_ERROR "okaygate: OKAYGATE_RISCV64_MUSL has no lib/libc.a: ${musl_riscv64_prefix}")
  endif()
else()
  set(musl_riscv64_prefix ${CMAKE_BINARY_DIR}/musl-riscv64/prefix)
  add_custom_command(OUTPUT ${musl_riscv64_prefix}/lib/libc.a
    COMMAND ${PROJECT_SOURCE_DIR}/cmake/musl-from-source.sh ${CMAKE_BINARY_DIR}/musl-riscv64 ${musl_riscv64_prefix}
            riscv64-linux-musl riscv64-linux-gnu-
    DEPENDS cmake/musl-from-source.sh
    COMMENT "musl for linux/riscv64, from Debian's source package"
    VERBATIM)
endif()
set(dist_files)
foreach(platform IN LISTS OKAYGATE_PLATFORMS)
  set(musl_built)
  set(musl_option)
  if(platform STREQUAL riscv64)
    set(musl_built ${musl_riscv64_prefix}/lib/libc.a)
    set(musl_option -DOKAYGATE_MUSL_PREFIX=${musl_riscv64_prefix})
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
    DEPENDS ${OKAYGATE_SOURCES} ${OKAYGATE_READY_SOURCES} CMakeLists.txt cmake/musl.cmake cmake/platform.cmake cmake/toolchains/linux-${platform}.cmake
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
