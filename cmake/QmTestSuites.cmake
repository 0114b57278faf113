# Run by CTest before the tests (through the include file qm_tests writes):
# lists the test program's suites, less the tests of the EXCLUDE filter,
# and writes into OUTPUT one CTest test per batch of consecutive suites of
# at least QM_SUITE_BATCH_TESTS tests (the last batch smaller), which runs
# them in one process, named after its suites joined by "+". Starting the
# sanitized program takes about 0.2 s of CPU: once a test it was most of a
# test run's time, once a suite still a tenth of CTest's CPU on two cores.
set(QM_SUITE_BATCH_TESTS 20)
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
  set(names "")
  set(patterns "")
  set(count 0)
  # A final empty line closes the last batch.
  list(APPEND lines "")
  foreach(line IN LISTS lines)
    # A suite's line ends with its dot, its tests follow indented; typed and
    # parameterised suites carry a comment after the dot.
    if(line MATCHES "^  [^ ]")
      math(EXPR count "${count} + 1")
      continue()
    endif()
    set(suite "")
    if(line MATCHES "^([^ #][^ ]*)\\.( *#.*)?$")
      set(suite "${CMAKE_MATCH_1}")
    elseif(NOT line STREQUAL "")
      continue()
    endif()
    if(NOT names STREQUAL "" AND (count GREATER_EQUAL QM_SUITE_BATCH_TESTS OR suite STREQUAL ""))
      set(batch_filter "${patterns}")
      if(QM_EXCLUDE)
        set(batch_filter "${patterns}-${QM_EXCLUDE}")
      endif()
      string(APPEND text
        "add_test([==[${names}]==] [==[${QM_PROGRAM}]==] [==[--gtest_filter=${batch_filter}]==])\n"
        "set_tests_properties([==[${names}]==] PROPERTIES\n"
        "  WORKING_DIRECTORY [==[${QM_WORKING_DIRECTORY}]==]\n"
        "  ENVIRONMENT [==[QM_SOURCE_DIR=${QM_SOURCE_DIR}]==]\n"
        "  ENVIRONMENT_MODIFICATION [==[QM_BINARY_DIR=set:${QM_BINARY_DIR}]==])\n")
      set(names "")
      set(patterns "")
      set(count 0)
    endif()
    if(NOT suite STREQUAL "")
      if(NOT names STREQUAL "")
        string(APPEND names "+")
        string(APPEND patterns ":")
      endif()
      string(APPEND names "${suite}")
      string(APPEND patterns "${suite}.*")
    endif()
  endforeach()
  file(WRITE "${QM_OUTPUT}" "${text}")
endfunction()
