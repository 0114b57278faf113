# One GoogleTest program per test folder, every *Test.cpp in it, linked with
# the agent's library; each test case is registered with CTest on its own so
# that ctest can run them in parallel.
#   qm_tests(<name>)
# GCC 12 at -O2 and above reports false overlaps (-Wrestrict) in the inlined
# std::string copies of `"text" + std::string` and of assignments from
# literals (a known false report of that compiler version), and, where a unity
# batch gives it more to inline, false out-of-bounds copies of strings moved
# out of a table of cases (-Warray-bounds, -Wstringop-overflow). Test code
# uses these forms freely; the agent's own code keeps the warnings.
function(qm_test_warnings target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict -Wno-array-bounds -Wno-stringop-overflow)
  endif()
  # The test programs' own code is compiled most often and does little work:
  # a lower optimisation there (scripts/test takes -O0) halves a cold build,
  # while the agent's library keeps the build type's. The support library
  # takes it too, since its precompiled header must match its users' flags.
  if(QM_TEST_OPTIMIZATION)
    target_compile_options(${target} PRIVATE ${QM_TEST_OPTIMIZATION})
  endif()
endfunction()

# HEAVY names, as a GoogleTest filter ("*" for all), the tests that run built
# programs or move much data over loopback: each counts as
# QM_HEAVY_TEST_PROCESSORS of ctest's jobs, so that only so many of them run
# at once and the light tests fill the jobs they leave (scripts/test sets it
# from the machine's cores). HEAVIER names, among those, the tests that run
# four or more built agents at once, each in a namespace of a network with
# its router, tracker or relay: each counts twice as much, so that half as
# many of them share the cores and no test's agents starve another's past
# their deadlines.
#   qm_tests(<name> [HEAVY <filter> [HEAVIER <filter>]])
set(QM_HEAVY_TEST_PROCESSORS 4 CACHE STRING "ctest jobs a heavy test counts as")
function(qm_tests name)
  cmake_parse_arguments(QM_TESTS "" "HEAVY;HEAVIER" "" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*Test.cpp")
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE qm_agent qm_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  qm_test_warnings(${name})
  qm_unity(${name})
  target_precompile_headers(${name} REUSE_FROM qm_test_support)
  # One variable per property: the discovery splits a list given as one
  # property's value, so a second entry of ENVIRONMENT never reached a test.
  set(environment ENVIRONMENT "QM_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
      ENVIRONMENT_MODIFICATION "QM_BINARY_DIR=set:${PROJECT_BINARY_DIR}")
  if(NOT QM_TESTS_HEAVY)
    gtest_discover_tests(${name}
      DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
      PROPERTIES ${environment})
    return()
  endif()
  set(heavy "${QM_TESTS_HEAVY}")
  if(QM_TESTS_HEAVIER)
    math(EXPR heavier_processors "${QM_HEAVY_TEST_PROCESSORS} * 2")
    gtest_discover_tests(${name}
      DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
      TEST_FILTER "${QM_TESTS_HEAVIER}"
      TEST_LIST ${name}_HEAVIER_TESTS
      PROPERTIES PROCESSORS ${heavier_processors} ${environment})
    set(heavy "${QM_TESTS_HEAVY}-${QM_TESTS_HEAVIER}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
    TEST_FILTER "${heavy}"
    TEST_LIST ${name}_HEAVY_TESTS
    PROPERTIES PROCESSORS ${QM_HEAVY_TEST_PROCESSORS} ${environment})
  if(NOT QM_TESTS_HEAVY STREQUAL "*")
    gtest_discover_tests(${name}
      DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
      TEST_FILTER "-${QM_TESTS_HEAVY}"
      PROPERTIES ${environment})
  endif()
endfunction()
