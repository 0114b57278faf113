# Run by CTest before the tests (through the include file qm_tests writes):
# lists the test program's suites, less the tests of the EXCLUDE filter,
# and writes one CTest test per suite into OUTPUT, which runs that suite's
# tests in one process. A suite of many short tests so starts the sanitized
# program once instead of once a test, which was most of a test run's time.
function(qm_write_suite_tests)
  cmake_parse_arguments(QM "" "PROGRAM;OUTPUT;EXCLUDE;WORKING_DIRECTORY;SOURCE_DIR;BINARY_DIR"
                        "" ${ARGN})
  set(filter "*")
  if(QM_EXCLUDE)
    set(filter "*-${QM_EXCLUDE}")
  endif()
  execute_process(COMMAND "${QM_PROGRAM}" --gtest_list_tests "--gtest_filter=${filter}"
                  WORKING_DIRECTORY "${QM_WORKING_DIRECTORY}"
                  OUTPUT_VARIABLE listing RESULT_VARIABLE result TIMEOUT 60)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${QM_PROGRAM} --gtest_list_tests failed (${result}):\n${listing}")
  endif()
  string(REPLACE "\n" ";" lines "${listing}")
  set(text "")
  foreach(line IN LISTS lines)
    # A suite's line ends with its dot, its tests follow indented; typed and
    # parameterised suites carry a comment after the dot.
    if(NOT line MATCHES "^([^ #][^ ]*)\\.( *#.*)?$")
      continue()
    endif()
    set(suite "${CMAKE_MATCH_1}")
    set(suite_filter "${suite}.*")
    if(QM_EXCLUDE)
      set(suite_filter "${suite}.*-${QM_EXCLUDE}")
    endif()
    string(APPEND text
      "add_test([==[${suite}]==] [==[${QM_PROGRAM}]==] [==[--gtest_filter=${suite_filter}]==])\n"
      "set_tests_properties([==[${suite}]==] PROPERTIES\n"
      "  WORKING_DIRECTORY [==[${QM_WORKING_DIRECTORY}]==]\n"
      "  ENVIRONMENT [==[QM_SOURCE_DIR=${QM_SOURCE_DIR}]==]\n"
      "  ENVIRONMENT_MODIFICATION [==[QM_BINARY_DIR=set:${QM_BINARY_DIR}]==])\n")
  endforeach()
  file(WRITE "${QM_OUTPUT}" "${text}")
endfunction()
