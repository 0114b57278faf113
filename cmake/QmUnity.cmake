# Unity builds: the library and the test programs compile their sources in
# batches, each batch one translation unit, so that the headers (GoogleTest's,
# the standard library's, ours) are read and their inline code generated once
# a batch instead of once a file. CI builds everything cold on two cores, and
# that is what keeps it within its time.
#
# Batches are made per folder, QM_UNITY_BATCH files each in name order, so
# that a new file moves only the batches of its own folder. Files of one
# batch share one anonymous namespace: two of them that define the same
# internal name (a constant, a helper, a struct) fail to compile together.
# Name such things after what they do in their file, or move a helper that
# both need into a shared header.
#
# The batch files are ours rather than CMake's UNITY_BUILD, whose files
# include the sources by absolute path: the compiler cache would then miss in
# every fresh clone at another path. Ours include them by their path in the
# tree and change only when a batch does.
option(QM_UNITY "Compile the library and the tests in unity batches" ON)
set(QM_UNITY_BATCH 8 CACHE STRING "Source files per unity batch")

#   qm_unity(<target>)
# Call it in the folder that made the target. Sources outside the tree (the
# generated ones) are compiled on their own.
function(qm_unity target)
  if(NOT QM_UNITY)
    return()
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
    math(EXPR index "${count_${key}} / ${QM_UNITY_BATCH}")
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
