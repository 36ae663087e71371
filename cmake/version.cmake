# vorda/version.h: the project's version as macros, generated into the build tree and installed
# beside the other public headers.
set(VORDA_GENERATED_INCLUDE_DIR ${PROJECT_BINARY_DIR}/generated/include)
configure_file(${CMAKE_CURRENT_LIST_DIR}/version.h.in
  ${VORDA_GENERATED_INCLUDE_DIR}/vorda/version.h @ONLY)
