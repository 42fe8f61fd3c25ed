# Building okaygate statically against musl with the machine's own g++
# (native or cross) and the C++ library headers that come with it.
#
# Only header-only parts of the C++ library are used, so the C++ headers of
# the compiler can be combined with musl's C headers, in this order, with no
# other system header in view. Debian's C++ headers are configured for glibc
# and test its version with __GLIBC_PREREQ; under musl no glibc version is
# met. The link line names exactly musl's start files, musl's libc and
# libgcc (for the helpers that some architectures need for 64-bit
# arithmetic): no C++ runtime, no libgcc_s.
#
# musl comes from Debian's musl-dev (musl-tools pulls it in), for a foreign
# architecture from musl-dev:<arch> through multiarch; its files are found
# under the compiler's own GNU triple with "gnu" turned into "musl", or
# under OKAYGATE_MUSL_TRIPLE where Debian's multiarch name differs (a
# toolchain file sets it). Where Debian has no musl package for the
# architecture, OKAYGATE_MUSL_PREFIX names a musl installed from Debian's
# source package (cmake/musl-from-source.sh).

function(okaygate_musl_paths out_specs out_include)
  if(OKAYGATE_MUSL_PREFIX)
    set(${out_specs} ${OKAYGATE_MUSL_PREFIX}/lib/musl-gcc.specs PARENT_SCOPE)
    set(${out_include} ${OKAYGATE_MUSL_PREFIX}/include PARENT_SCOPE)
    return()
  endif()
  set(musl_triple ${OKAYGATE_MUSL_TRIPLE})
  if(NOT musl_triple)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine
                    OUTPUT_VARIABLE gnu_triple OUTPUT_STRIP_TRAILING_WHITESPACE)
    string(REPLACE "-linux-gnu" "-linux-musl" musl_triple "${gnu_triple}")
  endif()
  set(${out_specs} /usr/lib/${musl_triple}/musl-gcc.specs PARENT_SCOPE)
  set(${out_include} /usr/include/${musl_triple} PARENT_SCOPE)
endfunction()

# Stops the configuration with one line when musl is missing.
function(okaygate_require_musl)
  okaygate_musl_paths(specs include)
  if(NOT EXISTS ${specs})
    message(FATAL_ERROR "okaygate: musl for ${CMAKE_CXX_COMPILER} not found (${specs}): "
                        "run ./setup.sh as root (apt-get install musl-tools), or configure with -DOKAYGATE_LIBC=glibc")
  endif()
endfunction()

function(okaygate_use_musl target)
  okaygate_musl_paths(specs musl_include)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
                  OUTPUT_VARIABLE compiler_include OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(cxx_include)
  foreach(dir IN LISTS CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
    if(dir MATCHES "/c\\+\\+/")
      list(APPEND cxx_include "SHELL:-isystem ${dir}")
    endif()
  endforeach()
    # (SHELL: keeps each -isystem with its folder: options are otherwise de-duplicated.
  target_compile_options(${target} PRIVATE -nostdinc ${cxx_include} "SHELL:-isystem ${musl_include}"
                         "SHELL:-isystem ${compiler_include}" "-D__GLIBC_PREREQ(major,minor)=0")
  # No RELRO segment: musl's static start-up never write-protects one, and
  # on 64 KiB-page targets (arm64, ppc64le) its page alignment would pad
  # the file to more than twice its size.
  target_link_options(${target} PRIVATE -specs=${specs} -nodefaultlibs -Wl,-z,norelro)
  # libgcc's division helpers raise() on a division by zero: libc again
  # after libgcc.
  target_link_libraries(${target} PRIVATE c gcc c)
endfunction()
