# One GoogleTest program per test folder, every *Test.cpp in it, linked with
# the agent's library; each test case is registered with CTest on its own so
# that ctest can run them in parallel.
#   qm_tests(<name>)
# GCC 12 at -O2 and above reports false overlaps (-Wrestrict) in the inlined
# std::string copies of `"text" + std::string` and of assignments from
# literals (a known false report of that compiler version), and, where a unity
# batch gives it more to inline, false out-of-bounds copies of strings moved
# out of a table of cases or into a vector (-Warray-bounds,
# -Wstringop-overflow, -Wstringop-overread). Test code
# uses these forms freely; the agent's own code keeps the warnings.
function(qm_test_warnings target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict -Wno-array-bounds -Wno-stringop-overflow
                                             -Wno-stringop-overread)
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
# QM_HEAVY_TEST_PROCESSORS of ctest's jobs and takes a slot of the "heavy"
# resource, so that only so many of them run at once (scripts/test counts
# each as one job and gives ctest a resource file with a slot per two
# cores; without one, the jobs they count as alone limit them). HEAVIER
# names, among those, the tests that run four or more built agents at once,
# each in a namespace of a network with its router, tracker or relay: each
# takes two slots and counts twice the jobs, so that half as many of them
# share the cores and no test's agents starve another's past their deadlines.
#   qm_tests(<name> [HEAVY <filter> [HEAVIER <filter>]])
set(QM_HEAVY_TEST_PROCESSORS 4 CACHE STRING "ctest jobs a heavy test counts as")
# The other tests are registered one CTest test per GoogleTest suite, which
# runs the suite's tests in one process (cmake/QmTestSuites.cmake): most
# tests take milliseconds, and starting a sanitized program of a few hundred
# megabytes for each took half of CTest's time on two cores. Off, each test
# runs in a process of its own, as the heavy ones always do.
option(QM_CTEST_PER_SUITE "Run the light tests of a GoogleTest suite in one process" ON)
set(QM_TEST_SUITES_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/QmTestSuites.cmake")

# The light tests of target, the tests of the GoogleTest filter exclude
# aside: one CTest test per suite, found just before the tests run (as
# gtest_discover_tests' PRE_TEST mode does), so that a new test needs no
# CMake run.
function(qm_suite_tests target exclude)
  set(base "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites")
  string(CONCAT content
    "if(EXISTS [==[$<TARGET_FILE:${target}>]==])\n"
    "  if(NOT EXISTS [==[${base}_tests.cmake]==] OR\n"
    "     NOT [==[${base}_tests.cmake]==] IS_NEWER_THAN [==[$<TARGET_FILE:${target}>]==] OR\n"
    "     NOT [==[${base}_tests.cmake]==] IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\" OR\n"
    "     NOT [==[${base}_tests.cmake]==] IS_NEWER_THAN [==[${QM_TEST_SUITES_SCRIPT}]==])\n"
    "    include([==[${QM_TEST_SUITES_SCRIPT}]==])\n"
    "    qm_write_suite_tests(PROGRAM [==[$<TARGET_FILE:${target}>]==]\n"
    "      OUTPUT [==[${base}_tests.cmake]==] EXCLUDE [==[${exclude}]==]\n"
    "      WORKING_DIRECTORY [==[${CMAKE_CURRENT_BINARY_DIR}]==]\n"
    "      SOURCE_DIR [==[${PROJECT_SOURCE_DIR}]==] BINARY_DIR [==[${PROJECT_BINARY_DIR}]==])\n"
    "  endif()\n"
    "  include([==[${base}_tests.cmake]==])\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  file(GENERATE OUTPUT "${base}_include.cmake" CONTENT "${content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${base}_include.cmake")
endfunction()

function(qm_tests name)
  cmake_parse_arguments(QM_TESTS "" "HEAVY;HEAVIER" "" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*Test.cpp")
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE qm_agent qm_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  qm_test_warnings(${name})
  qm_unity(${name} BATCH ${QM_TEST_UNITY_BATCH})
  target_precompile_headers(${name} REUSE_FROM qm_test_support)
  # One variable per property: the discovery splits a list given as one
  # property's value, so a second entry of ENVIRONMENT never reached a test.
  set(environment ENVIRONMENT "QM_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
      ENVIRONMENT_MODIFICATION "QM_BINARY_DIR=set:${PROJECT_BINARY_DIR}")
  set(heavy "${QM_TESTS_HEAVY}")
  if(QM_TESTS_HEAVIER)
    math(EXPR heavier_processors "${QM_HEAVY_TEST_PROCESSORS} * 2")
    gtest_discover_tests(${name}
      DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
      TEST_FILTER "${QM_TESTS_HEAVIER}"
      TEST_LIST ${name}_HEAVIER_TESTS
      PROPERTIES PROCESSORS ${heavier_processors} RESOURCE_GROUPS heavy:2 COST 2000
                 ${environment})
    set(heavy "${QM_TESTS_HEAVY}-${QM_TESTS_HEAVIER}")
  endif()
  if(QM_TESTS_HEAVY)
    gtest_discover_tests(${name}
      DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
      TEST_FILTER "${heavy}"
      TEST_LIST ${name}_HEAVY_TESTS
      # CTest starts the costliest first: a fresh clone has no times of a
      # run before, and heavy tests left to the end ran two at a time
      # while the light ones had long finished.
      PROPERTIES PROCESSORS ${QM_HEAVY_TEST_PROCESSORS} RESOURCE_GROUPS heavy:1 COST 1000
                 ${environment})
    if(QM_TESTS_HEAVY STREQUAL "*")
      return()
    endif()
  endif()
  if(QM_CTEST_PER_SUITE)
    qm_suite_tests(${name} "${QM_TESTS_HEAVY}")
  elseif(QM_TESTS_HEAVY)
    gtest_discover_tests(${name}
      DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
      TEST_FILTER "-${QM_TESTS_HEAVY}"
      PROPERTIES ${environment})
  else()
    gtest_discover_tests(${name}
      DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
      PROPERTIES ${environment})
  endif()
endfunction()
