# What a configure builds besides the library.
#
# A firmware or distribution recipe passes the standard switches (-DBUILD_TESTING=OFF,
# -DBUILD_EXAMPLES=OFF) and gets the library alone, which needs nothing but a compiler, CMake,
# SQLite and Boost. The tests, the reliability suite, the benchmarks and the example are on by
# default only when this is the top-level project (a developer's build); a project that adds this
# one as a subdirectory gets the library alone unless it asks for more. GoogleTest and Google
# Benchmark are looked for only by the parts that use them.

include(CMakeDependentOption)

if(CMAKE_SOURCE_DIR STREQUAL PROJECT_SOURCE_DIR)
  set(VORDA_TOP_LEVEL ON)
else()
  set(VORDA_TOP_LEVEL OFF)
endif()

# The platform libraries the library is built against (platform/CMakeLists.txt): the host
# implementations of platform/host/, or the platform's own from its SDK.
set(VORDA_PLATFORM "host" CACHE STRING "Platform libraries to build against: host or system")
set_property(CACHE VORDA_PLATFORM PROPERTY STRINGS host system)
if(NOT VORDA_PLATFORM MATCHES "^(host|system)$")
  message(FATAL_ERROR "VORDA_PLATFORM is '${VORDA_PLATFORM}'; it must be host or system")
endif()

# BUILD_TESTING (default ON) and enable_testing(), for the top-level project only. The tests
# drive the host platform libraries through their test controls (platform/host/*_host.h), so a
# build against the platform's own libraries has none.
if(VORDA_TOP_LEVEL)
  include(CTest)
endif()
if(VORDA_TOP_LEVEL AND BUILD_TESTING AND VORDA_PLATFORM STREQUAL "host")
  set(VORDA_TESTS ON)
else()
  set(VORDA_TESTS OFF)
  if(VORDA_TOP_LEVEL AND BUILD_TESTING)
    message(STATUS "VORDA_PLATFORM=system: the tests and the reliability suite "
      "run on the host platform libraries only and are not built")
  endif()
endif()

# The example follows BUILD_EXAMPLES when a recipe gives it.
if(DEFINED BUILD_EXAMPLES)
  set(vorda_examples_default ${BUILD_EXAMPLES})
else()
  set(vorda_examples_default ${VORDA_TOP_LEVEL})
endif()
if(NOT VORDA_PLATFORM STREQUAL "host")
  set(vorda_examples_default OFF)
endif()
option(VORDA_BUILD_EXAMPLES "Build the example program (host platform only)"
  ${vorda_examples_default})
if(VORDA_BUILD_EXAMPLES AND NOT VORDA_PLATFORM STREQUAL "host")
  message(FATAL_ERROR "The example plays the platform's part through the host media library: "
    "VORDA_BUILD_EXAMPLES needs VORDA_PLATFORM=host")
endif()

# The reliability suite builds on the tests' fixtures and comes with them. The benchmarks are on
# where the tests are, and can be had without them (tools/bench.sh).
cmake_dependent_option(VORDA_BUILD_RELIABILITY "Build the reliability suite" ON
  "VORDA_TESTS" OFF)
option(VORDA_BUILD_BENCH "Build the benchmarks" ${VORDA_TESTS})

set(VORDA_SANITIZE "" CACHE STRING "Sanitizers to build with, e.g. address,undefined or thread")

# Clang's thread-safety analysis of the library's own sources (-Wthread-safety, its findings
# errors): the mutex each field is guarded by, the mutex each internal operation expects held
# (vorda/thread_annotations.h). On for a top-level build with Clang; the clang stages of
# tools/test.sh switch it on explicitly. Other compilers have no such analysis.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(vorda_thread_safety_default ${VORDA_TOP_LEVEL})
else()
  set(vorda_thread_safety_default OFF)
endif()
option(VORDA_THREAD_SAFETY_ANALYSIS "Check the library's locking with Clang's -Wthread-safety"
  ${vorda_thread_safety_default})
if(VORDA_THREAD_SAFETY_ANALYSIS AND NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "VORDA_THREAD_SAFETY_ANALYSIS needs Clang; the compiler is "
    "${CMAKE_CXX_COMPILER_ID}")
endif()
