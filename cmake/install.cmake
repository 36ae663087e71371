# Installation, in three components:
#   runtime        libvorda.so.1 (the shared library under its SONAME)
#   development    the public headers, the libvorda.so link, the CMake package
#                  (find_package(vorda) -> vorda::vorda) and the pkg-config file (vorda.pc)
#   host_platform  host mode only: the host platform libraries and their declarations, in folders
#                  of their own (lib/vorda/host-platform, include/vorda/host-platform) that are on
#                  no search path, so that they never shadow the platform SDK's. A recipe leaves
#                  them out with VORDA_INSTALL_HOST_PLATFORM=OFF, or by not installing the
#                  component; the package then finds the SDK's.
# Nothing of the platform is exported: vorda::vorda is the package's only target.

include(CMakePackageConfigHelpers)

set(VORDA_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vorda)
set(VORDA_HOST_PLATFORM_LIBDIR ${CMAKE_INSTALL_LIBDIR}/vorda/host-platform)
set(VORDA_HOST_PLATFORM_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/vorda/host-platform)

install(TARGETS vorda
  EXPORT vordaTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
    NAMELINK_COMPONENT development
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/vorda
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT development
  FILES_MATCHING PATTERN "*.h")
install(FILES ${VORDA_GENERATED_INCLUDE_DIR}/vorda/version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vorda
  COMPONENT development)

if(VORDA_PLATFORM STREQUAL "host")
  option(VORDA_INSTALL_HOST_PLATFORM "Install the host platform libraries (component host_platform)"
    ON)
  # The installed library finds the host platform libraries in their folder, wherever the prefix
  # is moved; without them there, the loader finds the platform's own in its usual places.
  file(RELATIVE_PATH vorda_to_host_platform "/prefix/${CMAKE_INSTALL_LIBDIR}"
    "/prefix/${VORDA_HOST_PLATFORM_LIBDIR}")
  set_target_properties(vorda PROPERTIES INSTALL_RPATH "$ORIGIN/${vorda_to_host_platform}")
  set_target_properties(vek-debug vek-osal-common rozevir2 PROPERTIES INSTALL_RPATH "$ORIGIN")
  if(VORDA_INSTALL_HOST_PLATFORM)
    install(TARGETS vek-debug vek-osal-common rozevir2
      LIBRARY DESTINATION ${VORDA_HOST_PLATFORM_LIBDIR} COMPONENT host_platform)
    install(FILES
      ${PROJECT_SOURCE_DIR}/platform/vek_debug.h
      ${PROJECT_SOURCE_DIR}/platform/vek_osal.h
      ${PROJECT_SOURCE_DIR}/platform/kemo2_media.h
      DESTINATION ${VORDA_HOST_PLATFORM_INCLUDEDIR}
      COMPONENT host_platform)
  endif()
endif()

install(EXPORT vordaTargets
  NAMESPACE vorda::
  FILE vordaTargets.cmake
  DESTINATION ${VORDA_CMAKE_INSTALL_DIR}
  COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/vordaConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/vordaConfig.cmake
  INSTALL_DESTINATION ${VORDA_CMAKE_INSTALL_DIR}
  PATH_VARS VORDA_HOST_PLATFORM_INCLUDEDIR)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/vordaConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/vordaConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/vordaConfigVersion.cmake
  DESTINATION ${VORDA_CMAKE_INSTALL_DIR}
  COMPONENT development)

# The pkg-config file names its prefix relative to its own place, so the prefix can move. In host
# mode its flags name the host platform's declarations, which the media binding's header
# includes; with the platform's own libraries they come from the SDK (the sysroot's include
# folder, or the SDK's own flags).
file(RELATIVE_PATH VORDA_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
string(REGEX REPLACE "/$" "" VORDA_PC_TO_PREFIX "${VORDA_PC_TO_PREFIX}")
set(VORDA_PC_PLATFORM_CFLAGS "")
if(VORDA_PLATFORM STREQUAL "host" AND VORDA_INSTALL_HOST_PLATFORM)
  set(VORDA_PC_PLATFORM_CFLAGS " -I\${prefix}/${VORDA_HOST_PLATFORM_INCLUDEDIR}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/vorda.pc.in ${CMAKE_CURRENT_BINARY_DIR}/vorda.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vorda.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT development)
