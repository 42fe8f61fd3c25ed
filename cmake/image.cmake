# The container image, built with podman: this machine's (or, with
# OKAYGATE_ALL_PLATFORMS, one per architecture), from the executables of the
# dist target, and their manifest list.
set(IMAGE_NAME okaygate CACHE STRING "Name of the manifest list that the image target builds")
set(image_files)
foreach(platform IN LISTS OKAYGATE_TARGET_PLATFORMS)
  list(APPEND image_files ${dist_file_${platform}})
endforeach()
add_custom_target(image
  COMMAND ${PROJECT_SOURCE_DIR}/cmake/image.sh ${IMAGE_NAME} ${PROJECT_VERSION} ${PROJECT_SOURCE_DIR}
          ${CMAKE_BINARY_DIR}/dist ${OKAYGATE_TARGET_PLATFORMS}
  DEPENDS ${image_files}
  VERBATIM)
# The same image's build context for this machine, for any engine, its
# Containerfile in it: docker build -t okaygate:<version> build/image-context
set(context_in_all)
if(BUILD_TESTING)
  set(context_in_all ALL)  # the Docker test builds from it
endif()
add_custom_target(image-context ${context_in_all}
  COMMAND sh -c "exec \"$0\" \"$1\" \"$2\" \"$3\" \"\${SOURCE_DATE_EPOCH:-$(git -C \"$4\" log -1 --format=%ct 2> /dev/null || echo 0)}\" \"$5\" \"$4\""
          ${PROJECT_SOURCE_DIR}/cmake/image-context.sh ${CMAKE_BINARY_DIR}/image-context
          $<TARGET_FILE:okaygate> $<TARGET_FILE:okaygate-ready> ${PROJECT_SOURCE_DIR} ${PROJECT_VERSION}
  DEPENDS okaygate okaygate-ready Containerfile
  VERBATIM)
