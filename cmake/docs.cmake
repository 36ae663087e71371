# The reference documentation of the public headers: `cmake --build BUILD --target docs` runs
# Doxygen (cmake/Doxyfile.in) over include/vorda/ and the generated vorda/version.h, into
# BUILD/docs/html (and BUILD/docs/xml). The target exists only where Doxygen is found, and
# nothing else depends on it: the library, its tests and its packages build without Doxygen.
#
# With VORDA_DOCS_WARNINGS_AS_ERRORS every warning fails the target, among them a public
# declaration without a comment. Doxygen does not warn about an enumerator without one; the
# check of its XML output (cmake/check_enumerator_docs.cmake) does, and fails the target too.

find_package(Doxygen QUIET)
if(NOT DOXYGEN_FOUND)
  message(STATUS "Doxygen not found: no docs target")
  return()
endif()

option(VORDA_DOCS_WARNINGS_AS_ERRORS
  "Fail the docs target on every Doxygen warning and on an enumerator without a comment" OFF)
if(VORDA_DOCS_WARNINGS_AS_ERRORS)
  set(VORDA_DOXYGEN_WARN_AS_ERROR FAIL_ON_WARNINGS)
else()
  set(VORDA_DOXYGEN_WARN_AS_ERROR NO)
endif()

set(VORDA_DOCS_OUTPUT_DIR ${PROJECT_BINARY_DIR}/docs)
configure_file(${CMAKE_CURRENT_LIST_DIR}/Doxyfile.in ${PROJECT_BINARY_DIR}/Doxyfile @ONLY)

# The output is made anew each time, so that no page of a removed declaration stays behind.
add_custom_target(docs
  COMMAND ${CMAKE_COMMAND} -E remove_directory ${VORDA_DOCS_OUTPUT_DIR}
  COMMAND Doxygen::doxygen ${PROJECT_BINARY_DIR}/Doxyfile
  COMMAND ${CMAKE_COMMAND} -DXML_DIR=${VORDA_DOCS_OUTPUT_DIR}/xml
    -DFAIL=${VORDA_DOCS_WARNINGS_AS_ERRORS} -P ${CMAKE_CURRENT_LIST_DIR}/check_enumerator_docs.cmake
  WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
  COMMENT "Reference documentation of the public headers: ${VORDA_DOCS_OUTPUT_DIR}/html"
  VERBATIM)
