# Unity builds: the library and the test programs compile their sources in
# batches, each batch one translation unit, so that the headers (GoogleTest's,
# the standard library's, ours) are read and their inline code generated once
# a batch instead of once a file. CI builds everything cold on two cores, and
# that is what keeps it within its time.
#
# Batches are made per folder, QM_UNITY_BATCH files each in name order for
# the library and QM_TEST_UNITY_BATCH for the tests, so that a new file moves
# only the batches of its own folder. Larger batches read the shared headers
# and compile the inline code they share fewer times: from 8 files a batch,
# the library's 24 took 17 % less CPU with clang (1,367 to 1,135 s, the
# precompiled header on) and 27 % less with GCC (1,003 to 733 s), the tests'
# 16 took 17 % less (235 to 195 s for tests/net and tests/core); at 24 the
# tests' many same-named helpers clashed in eight batches. A changed
# file recompiles its whole batch: a library file takes 18 s of CPU on
# average at 24 where it took 9 with clang, 12 where it took 6 with GCC.
# Files of one batch share one anonymous namespace: two of them that define
# the same internal name (a constant, a helper, a struct) fail to compile
# together. Name such things after what they do in their file, or move a
# helper that both need into a shared header.
#
# The batch files are ours rather than CMake's UNITY_BUILD, whose files
# include the sources by absolute path: the compiler cache would then miss in
# every fresh clone at another path. Ours include them by their path in the
# tree and change only when a batch does.
option(QM_UNITY "Compile the library and the tests in unity batches" ON)
set(QM_UNITY_BATCH 24 CACHE STRING "Source files per unity batch of the library")
set(QM_TEST_UNITY_BATCH 16 CACHE STRING "Source files per unity batch of the tests")

#   qm_unity(<target> [BATCH <files>])
# Call it in the folder that made the target; BATCH defaults to
# QM_UNITY_BATCH. Sources outside the tree (the generated ones) are compiled
# on their own.
function(qm_unity target)
  if(NOT QM_UNITY)
    return()
  endif()
  cmake_parse_arguments(ARG "" "BATCH" "" ${ARGN})
  set(files_per_batch ${QM_UNITY_BATCH})
  if(ARG_BATCH)
    set(files_per_batch ${ARG_BATCH})
  endif()
  get_target_property(sources ${target} SOURCES)
  set(absolute "")
  foreach(source IN LISTS sources)
    get_filename_component(source "${source}" ABSOLUTE)
    list(APPEND absolute "${source}")
  endforeach()
  list(SORT absolute)
  set(batches "")
  foreach(source IN LISTS absolute)
    file(RELATIVE_PATH path "${PROJECT_SOURCE_DIR}" "${source}")
    if(NOT path MATCHES "\\.cpp$" OR path MATCHES "^\\.\\./")
      continue()
    endif()
    get_filename_component(folder "${path}" DIRECTORY)
    string(MAKE_C_IDENTIFIER "${folder}" key)
    if(NOT DEFINED count_${key})
      set(count_${key} 0)
    endif()
    math(EXPR index "${count_${key}} / ${files_per_batch}")
    math(EXPR count_${key} "${count_${key}} + 1")
    set(batch "${key}_${index}")
    if(NOT DEFINED text_${batch})
      set(text_${batch} "// Made by cmake/QmUnity.cmake: one unity batch of ${target}.\n")
      list(APPEND batches "${batch}")
    endif()
    string(APPEND text_${batch} "#include \"${path}\"\n")
    set_source_files_properties("${source}" PROPERTIES HEADER_FILE_ONLY ON)
  endforeach()
  foreach(batch IN LISTS batches)
    set(file "${CMAKE_CURRENT_BINARY_DIR}/unity/${target}/${batch}.cpp")
    file(CONFIGURE OUTPUT "${file}" CONTENT "${text_${batch}}" @ONLY)
    target_sources(${target} PRIVATE "${file}")
  endforeach()
  target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}")
  # GCC takes an included .cpp for a header and warns of its classes that use
  # the anonymous namespace, which is right for a source file.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()
