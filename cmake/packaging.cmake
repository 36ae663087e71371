# Debian packages, one per installation component (cmake/install.cmake), made by CPack's DEB
# generator in a build configured with -DCMAKE_INSTALL_PREFIX=/usr:
#
#   cmake -S . -B build-deb -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF
#   cmake --build build-deb && (cd build-deb && cpack -G DEB)
#
#   libvorda1            runtime: the shared library; its dependencies are computed from the
#                        libraries it links (dpkg-shlibdeps)
#   libvorda-dev         development: headers, the .so link, the CMake package, vorda.pc
#   vorda-host-platform  host_platform (host mode only): the host platform libraries and their
#                        declarations, in their own folders
#
# With a cross toolchain (cmake/toolchain-armhf.cmake) the packages are for its architecture.

if(NOT VORDA_TOP_LEVEL)
  return()
endif()

set(VORDA_PACKAGE_MAINTAINER "libvorda maintainers <maintainers@libvorda.invalid>" CACHE STRING
  "Maintainer field of the Debian packages")

# The Debian architecture of the build's target: the toolchain's multiarch triplet, or this
# machine's own.
set(vorda_dpkg_architecture_args -qDEB_HOST_ARCH)
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(vorda_dpkg_architecture_args -t${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH)
endif()
execute_process(COMMAND dpkg-architecture ${vorda_dpkg_architecture_args}
  OUTPUT_VARIABLE VORDA_DEB_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET RESULT_VARIABLE vorda_dpkg_architecture_result)
if(NOT vorda_dpkg_architecture_result EQUAL 0)
  # No dpkg here: no Debian packages either, and nothing else changes.
  return()
endif()

set(vorda_packages runtime development)
if(VORDA_PLATFORM STREQUAL "host" AND VORDA_INSTALL_HOST_PLATFORM)
  list(APPEND vorda_packages host_platform)
endif()

# Each package's /usr/share/doc/<package>: its copyright (the licence) and its Debian changelog,
# compressed as Debian wants it (no name or time stamp, so that every architecture's file is the
# same). Only the packages have them: a plain install leaves them out (EXCLUDE_FROM_ALL).
set(VORDA_DEB_RELEASE_DATE "Sat, 02 Jan 2027 12:00:00 +0000")
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian-changelog.in
  ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog @ONLY)
execute_process(COMMAND gzip -9nkf ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog
  RESULT_VARIABLE vorda_gzip_result)
if(NOT vorda_gzip_result EQUAL 0)
  message(FATAL_ERROR "gzip of the Debian changelog failed: ${vorda_gzip_result}")
endif()

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libvorda${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libvorda-dev)
set(CPACK_DEBIAN_HOST_PLATFORM_PACKAGE_NAME vorda-host-platform)
foreach(component IN LISTS vorda_packages)
  string(TOUPPER ${component} COMPONENT)
  set(package ${CPACK_DEBIAN_${COMPONENT}_PACKAGE_NAME})
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
    RENAME copyright
    COMPONENT ${component}
    EXCLUDE_FROM_ALL)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
    COMPONENT ${component}
    EXCLUDE_FROM_ALL)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vorda)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${VORDA_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_COMPONENTS_ALL ${vorda_packages})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${VORDA_DEB_ARCHITECTURE})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# dpkg-shlibdeps looks for the libraries of the target's architecture (a cross build's own).
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_BINARY_DIR}/vorda_cpack_options.cmake)
file(WRITE ${CPACK_PROJECT_CONFIG_FILE}
  "set(ENV{DEB_HOST_ARCH} \"${VORDA_DEB_ARCHITECTURE}\")\n")

# The shared library: its shlibs file names this package for libvorda.so.1 from this version on,
# and the loader's cache is brought up to date by a trigger.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/debian/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_BINARY_DIR}/debian/triggers)
if(VORDA_PLATFORM STREQUAL "host" AND VORDA_INSTALL_HOST_PLATFORM)
  # Found through the library's run path, in a folder dpkg-shlibdeps does not search.
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS
    "${CPACK_DEBIAN_HOST_PLATFORM_PACKAGE_NAME} (= ${PROJECT_VERSION})")
endif()
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
  "self-checking, self-repairing SQLite databases for platform services
libvorda gives the services of an embedded Linux TV platform an object
interface to SQLite database files: databases that check and repair
themselves, retry instead of failing, never throw, and write a diagnostic
line for every noteworthy event through the platform's debug library.
.
This package holds the shared library.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
  "${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME} (= ${PROJECT_VERSION}), libsqlite3-dev, libboost-dev")
if(VORDA_PLATFORM STREQUAL "host" AND VORDA_INSTALL_HOST_PLATFORM)
  string(APPEND CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
    ", ${CPACK_DEBIAN_HOST_PLATFORM_PACKAGE_NAME} (= ${PROJECT_VERSION})")
endif()
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
  "self-checking, self-repairing SQLite databases: development files
libvorda gives the services of an embedded Linux TV platform an object
interface to SQLite database files.
.
This package holds the headers, the link to the shared library, the CMake
package (find_package(vorda), target vorda::vorda) and the pkg-config file
(vorda).")

set(CPACK_DEBIAN_HOST_PLATFORM_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_HOST_PLATFORM_DESCRIPTION
  "host implementations of the TV platform libraries that libvorda calls
Stand-ins for the platform's debug library (libvek-debug), OS abstraction
(libvek-osal-common) and media service (librozevir2), for running libvorda
on a machine without the platform. They live in folders of their own,
outside every search path, so that they never shadow the platform's own
libraries and headers.")

include(CPack)
