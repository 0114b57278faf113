# A precompiled header for the library's batches: the standard library's and
# Boost's headers that nearly every batch reads, parsed once a build instead
# of once a batch. With 8 files a batch it took 15 % off the library's CPU
# with clang (1,601 to 1,367 s) and with GCC at -O3 (1,183 to 1,003 s). The
# test programs' header (tests/support) holds them too, beside GoogleTest's.
#
# Only headers from outside the tree: ours change with most commits, and a
# change to one in the precompiled header would recompile every batch.
# Headers that need a macro set before them (pcre2.h needs
# PCRE2_CODE_UNIT_WIDTH) stay out, and so do those that few batches read:
# OpenSSL's reach 15 of the library's 178 batches of 8, SQLite's and YAJL's
# fewer, Boost's signals and regex 19 and 6, while the Boost headers listed
# reach 110 to 130 and the standard ones nearly all.
# The compiler cache takes the batches that use it only with the sloppiness
# scripts/test and scripts/build-release set.
option(QM_PRECOMPILED_HEADERS "Precompile the standard and Boost headers of the library" ON)

set(QM_PRECOMPILED_HEADER_LIST
  <algorithm> <array> <atomic> <bit> <cctype> <cerrno> <chrono> <climits> <compare> <concepts>
  <condition_variable> <coroutine> <cstdarg> <cstddef> <cstdint> <cstdio> <cstdlib> <cstring> <ctime>
  <deque> <exception> <functional> <future> <initializer_list> <iterator> <limits> <list> <map>
  <memory> <memory_resource> <mutex> <new> <optional> <ratio> <semaphore> <set> <shared_mutex> <span>
  <sstream> <stdexcept> <stop_token> <string> <string_view> <system_error> <tuple> <type_traits>
  <typeinfo> <unordered_map> <unordered_set> <utility> <variant> <vector>
  <boost/circular_buffer.hpp> <boost/iterator/indirect_iterator.hpp> <boost/pool/pool.hpp>)

#   qm_precompile(<target>)
function(qm_precompile target)
  if(QM_PRECOMPILED_HEADERS)
    target_precompile_headers(${target} PRIVATE ${QM_PRECOMPILED_HEADER_LIST})
  endif()
endfunction()

#   qm_precompile_together(<targets> [<header>...])
# One precompiled header for programs of one source file each that share
# their flags (the benchmarks, the fuzz targets): the first target makes it,
# the others reuse it, and so wait for it to be built. The 44 benchmarks and
# 30 fuzz targets took 164 s of CPU instead of 238 s.
function(qm_precompile_together targets)
  if(NOT QM_PRECOMPILED_HEADERS OR NOT targets)
    return()
  endif()
  list(POP_FRONT targets first)
  target_precompile_headers(${first} PRIVATE ${ARGN} ${QM_PRECOMPILED_HEADER_LIST})
  foreach(target IN LISTS targets)
    target_precompile_headers(${target} REUSE_FROM ${first})
  endforeach()
endfunction()
