# The platforms, read from cmake/platforms.txt (a row each): OKAYGATE_PLATFORMS
# lists their names in the table's order, and okaygate_platform_<name>_<column>
# holds each one's field (okaygate_platform_armv5_debian is armel; a field
# with commas is a CMake list).
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/platforms.txt okaygate_platform_rows REGEX "^[^#]")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/platforms.txt)
list(POP_FRONT okaygate_platform_rows okaygate_platform_columns)
string(REGEX REPLACE "[ \t]+" ";" okaygate_platform_columns "${okaygate_platform_columns}")
set(OKAYGATE_PLATFORMS)
foreach(row IN LISTS okaygate_platform_rows)
  string(STRIP "${row}" row)
  if(row STREQUAL "")
    continue()
  endif()
  string(REGEX REPLACE "[ \t]+" ";" row "${row}")
  list(GET row 0 name)
  list(LENGTH row fields)
  list(LENGTH okaygate_platform_columns columns)
  if(NOT fields EQUAL columns)
    message(FATAL_ERROR "okaygate: cmake/platforms.txt: ${name}'s row has ${fields} fields, not the header's ${columns}")
  endif()
  foreach(column field IN ZIP_LISTS okaygate_platform_columns row)
    string(REPLACE "," ";" field "${field}")
    set(okaygate_platform_${name}_${column} "${field}")
  endforeach()
  list(APPEND OKAYGATE_PLATFORMS ${name})
endforeach()

# The platform that the compiler builds for, by the table's GNU triples:
# the compiler's own without its vendor field (x86_64-pc-linux-gnu is
# x86_64-linux-gnu), any i386 to i686 as Debian's i386 compiler names it.
function(okaygate_platform out)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine
                  OUTPUT_VARIABLE triple OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(REGEX REPLACE "^([^-]+)-[^-]+-(linux-.*)$" "\\1-\\2" plain "${triple}")
  string(REGEX REPLACE "^i[3-6]86-" "i686-" plain "${plain}")
  foreach(platform IN LISTS OKAYGATE_PLATFORMS)
    if(plain STREQUAL okaygate_platform_${platform}_triple)
      set(${out} ${platform} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "okaygate: no platform of cmake/platforms.txt for the compiler's target ${triple}")
endfunction()
