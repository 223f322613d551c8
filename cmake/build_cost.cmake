# What a cold build costs. Parsing the standard library, Asio and gtest is a large share of every
# unit, and the same few headers come in everywhere, so each family of targets that compiles with
# the same flags shares one precompiled header: the first target of a family builds it, the others
# reuse that one file. Only system headers go in, so an edit to our own headers rebuilds what it
# did before, and a unit that forgets an include still fails in a build without them.
#
# GCC accepts a precompiled header only when the flags and macros it depends on match; a target
# whose flags drift from its family's would silently parse everything again, so -Winvalid-pch
# turns that into an error.

if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  option(ZC_PCH "Share precompiled system headers between the targets of a family" ON)
else()
  set(ZC_PCH OFF)
endif()

set(ZC_PCH_STD
  <algorithm> <array> <atomic> <cerrno> <charconv> <chrono> <cmath> <condition_variable> <cstddef>
  <cstdint> <cstdio> <cstdlib> <cstring> <deque> <expected> <functional> <initializer_list>
  <limits> <map> <memory> <mutex> <optional> <set> <span> <string> <string_view> <system_error>
  <thread> <type_traits> <unordered_map> <utility> <variant> <vector>)
set(ZC_PCH_ASIO
  <asio/any_io_executor.hpp> <asio/awaitable.hpp> <asio/bind_cancellation_slot.hpp>
  <asio/bind_executor.hpp> <asio/cancellation_signal.hpp> <asio/co_spawn.hpp> <asio/detached.hpp>
  <asio/io_context.hpp> <asio/local/stream_protocol.hpp> <asio/posix/stream_descriptor.hpp>
  <asio/post.hpp> <asio/redirect_error.hpp> <asio/steady_timer.hpp> <asio/this_coro.hpp>
  <asio/thread_pool.hpp> <asio/use_awaitable.hpp> <asio/write.hpp>)
set(ZC_PCH_TESTS <gtest/gtest.h> <filesystem> <fstream> <future> <sstream>)
set(ZC_PCH_TESTS_ASIO <asio/use_future.hpp> <asio/executor_work_guard.hpp>)

# Families: `std` (modules that never name Asio), `asio` (the modules above the method table),
# `tests` (test programs, built at their own optimisation level and with gtest) and `tests_asio`
# (those that also link Asio's compiled code: its headers refer to it from every unit).
function(zc_precompile target family)
  if(NOT ZC_PCH)
    return()
  endif()
  target_compile_options(${target} PRIVATE -Winvalid-pch)
  get_property(owner GLOBAL PROPERTY ZC_PCH_OWNER_${family})
  if(owner)
    set_property(TARGET ${target} PROPERTY PRECOMPILE_HEADERS_REUSE_FROM ${owner})
    return()
  endif()
  if(family STREQUAL "std")
    set(headers ${ZC_PCH_STD})
  elseif(family STREQUAL "asio")
    set(headers ${ZC_PCH_STD} ${ZC_PCH_ASIO})
  elseif(family STREQUAL "tests")
    set(headers ${ZC_PCH_STD} ${ZC_PCH_TESTS})
  elseif(family STREQUAL "tests_asio")
    set(headers ${ZC_PCH_STD} ${ZC_PCH_ASIO} ${ZC_PCH_TESTS} ${ZC_PCH_TESTS_ASIO})
  else()
    message(FATAL_ERROR "no precompiled-header family ${family}")
  endif()
  target_precompile_headers(${target} PRIVATE ${headers})
  set_property(GLOBAL PROPERTY ZC_PCH_OWNER_${family} ${target})
endfunction()

# Unity batches: a few sources of a target compiled as one unit share the parsing and the
# instantiations they have in common (Asio's coroutine machinery, gtest, the test harnesses), which
# at -O0 under the sanitizers is most of a test file's cost. Batches stay small so that no unit
# grows past the compile-time budget; the heaviest sources are built alone (`zc_build_alone`).
# Sources in a batch share one scope: a name that two of them define at file scope must differ.
option(ZC_UNITY "Compile small batches of each target's sources as one unit" ON)

function(zc_unity target batch)
  if(ZC_UNITY AND batch GREATER 1)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
    # GCC takes an included source for a header, and then reports every coroutine frame that
    # holds a value of a file-local type as a type with linkage that has none.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()

# Sources (relative to the top of the tree) that stay units of their own: those near the budget
# alone, and those whose per-file flags or pragmas must not reach their neighbours. Source
# properties belong to a folder: call it where the sources' target is defined.
function(zc_build_alone)
  foreach(f IN LISTS ARGN)
    if(NOT EXISTS ${CMAKE_SOURCE_DIR}/${f})
      message(FATAL_ERROR "zc_build_alone names ${f}, which does not exist")
    endif()
    set_property(SOURCE ${CMAKE_SOURCE_DIR}/${f} PROPERTY SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
endfunction()
