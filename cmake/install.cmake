# Installation: public headers, libvorda.so with its SONAME, the host platform libraries it
# runs on outside the device, a CMake package (find_package(vorda) -> vorda::vorda) and a
# pkg-config file (vorda.pc).

include(CMakePackageConfigHelpers)

set(VORDA_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vorda)

# The installed libraries find each other in their own directory, wherever the prefix is moved.
set_target_properties(vorda vek-debug vek-osal-common rozevir2 PROPERTIES
  INSTALL_RPATH "$ORIGIN")

install(TARGETS vorda vek-debug vek-osal-common rozevir2
  EXPORT vordaTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/vorda
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")

install(EXPORT vordaTargets
  NAMESPACE vorda::
  FILE vordaTargets.cmake
  DESTINATION ${VORDA_CMAKE_INSTALL_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/vordaConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/vordaConfig.cmake
  INSTALL_DESTINATION ${VORDA_CMAKE_INSTALL_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/vordaConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/vordaConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/vordaConfigVersion.cmake
  DESTINATION ${VORDA_CMAKE_INSTALL_DIR})

# The pkg-config file names its prefix relative to its own place, so the prefix can move.
file(RELATIVE_PATH VORDA_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
string(REGEX REPLACE "/$" "" VORDA_PC_TO_PREFIX "${VORDA_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/vorda.pc.in ${CMAKE_CURRENT_BINARY_DIR}/vorda.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vorda.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Some public headers name the platform's declarations (the media record of the media
# service); they are installed beside the library's own headers.
install(FILES
  ${PROJECT_SOURCE_DIR}/platform/vek_debug.h
  ${PROJECT_SOURCE_DIR}/platform/vek_osal.h
  ${PROJECT_SOURCE_DIR}/platform/kemo2_media.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vorda/platform)
target_include_directories(vorda PUBLIC
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/vorda/platform>)
