# hq_library(<name> SOURCES ... [DEPS ...]) declares one area library with the
# project's warning set and precompiled headers (below). Areas are static
# libraries linked into the program and into the tests.
set(HQ_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                -Wold-style-cast -Wcast-align -Woverloaded-virtual
                -Wconversion -Wsign-conversion
                -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough)

function(hq_warnings target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:${HQ_WARNINGS}>)
endfunction()

# hq_test_code(<target>): the tests' own code (the suites and their helpers)
# is compiled with -Og where the build optimises. It drives the code under
# test, which keeps the build's optimisation in the libraries it links, and
# compiles in about two thirds of the time of -O2 with debug information as
# good. -Og follows values less far than -O2, so two warnings that depend on
# that report what -O2 proves fine: test code goes without them.
function(hq_test_code target)
  target_compile_options(${target} PRIVATE "$<$<NOT:$<CONFIG:Debug>>:-Og>")
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE
      "$<$<NOT:$<CONFIG:Debug>>:-Wno-maybe-uninitialized;-Wno-format-truncation>")
  endif()
endfunction()

# Precompiled headers: the library headers most objects include, parsed once
# for each set of compile flags that can share them (g++ refuses a precompiled
# header made with other settings of -fpic or other definitions of the macros
# it reads, such as _REENTRANT or Asio's configuration).
#   program: the program's libraries, helpers and benchmarks, which all link
#            hq_core and so compile with its flags; made with hq_core;
#   tests:   the same and GoogleTest, for the test suites (compiled as test
#            code, below); made with hq_test_support, the helpers every
#            suite links.
# Listed by their include names, so that what is compiled is the same in every
# clone of the repository and ccache shares it between them.
set(HQ_PRECOMPILED_program
  <algorithm> <array> <atomic> <chrono> <cstdint> <deque> <filesystem> <fstream> <functional>
  <future> <map> <memory> <mutex> <optional> <set> <sstream> <stop_token> <string> <string_view>
  <system_error> <thread> <tuple> <unordered_map> <utility> <variant> <vector>
  <boost/asio/any_io_executor.hpp> <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp>
  <boost/asio/bind_cancellation_slot.hpp> <boost/asio/cancellation_signal.hpp> <boost/asio/co_spawn.hpp>
  <boost/asio/executor_work_guard.hpp> <boost/asio/experimental/awaitable_operators.hpp>
  <boost/asio/io_context.hpp> <boost/asio/post.hpp> <boost/asio/posix/stream_descriptor.hpp>
  <boost/asio/steady_timer.hpp> <boost/asio/strand.hpp> <boost/asio/this_coro.hpp>
  <boost/asio/thread_pool.hpp> <boost/asio/use_awaitable.hpp> <boost/asio/use_future.hpp>
  <boost/json/value.hpp> <boost/system/error_code.hpp> <boost/uuid/uuid.hpp>
  <fmt/format.h> <spdlog/common.h>)
set(HQ_PRECOMPILED_tests ${HQ_PRECOMPILED_program} <iostream> <gmock/gmock.h> <gtest/gtest.h>)
set(HQ_PRECOMPILED_FROM_program hq_core)
set(HQ_PRECOMPILED_FROM_tests hq_test_support)

# hq_precompiled_headers(<target> <program|tests> [OWN]): the target's objects
# use the set's precompiled header; OWN makes one for the target alone (for a
# target whose flags differ from the set's maker). CMake compiles with
# -Winvalid-pch; an unusable precompiled header is an error here rather than a
# silently slower build.
function(hq_precompiled_headers target set)
  cmake_parse_arguments(ARG "OWN" "" "" ${ARGN})
  if(ARG_OWN OR target STREQUAL HQ_PRECOMPILED_FROM_${set})
    target_precompile_headers(${target} PRIVATE ${HQ_PRECOMPILED_${set}})
  else()
    target_precompile_headers(${target} REUSE_FROM ${HQ_PRECOMPILED_FROM_${set}})
  endif()
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Werror=invalid-pch>)
endfunction()

# Objects of several sources: each target's C++ sources compile in groups of
# HQ_UNITY_BATCH, every group as one object that includes its sources in
# turn. The library templates the sources share (Asio's and Beast's coroutine
# machinery, Boost.JSON, GoogleTest) are then instantiated and optimised once
# a group instead of once a source, which is most of what compiling costs
# here. The group files name their sources as the code includes its headers
# (relative to src/ or tests/), so that the same source compiles to the same
# cache entry in every clone; CMake's own UNITY_BUILD names them by absolute
# path. A source that must compile alone (its own compile flags, or names it
# cannot share) sets SKIP_UNITY_BUILD_INCLUSION; generated sources, sources
# with compile settings of their own and sources that skip the precompiled
# headers compile alone as well. HQ_UNITY_BATCH 1
# compiles every source alone.
set(HQ_UNITY_BATCH 8 CACHE STRING "Sources compiled together in one object (1: each alone)")

function(hq_unity target)
  if(HQ_UNITY_BATCH LESS_EQUAL 1)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(roots "${PROJECT_SOURCE_DIR}/src" "${PROJECT_SOURCE_DIR}/tests")
  set(groups 0)
  set(members "")
  set(content "")
  foreach(source IN LISTS sources)
    get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${source_dir}")
    if(NOT path MATCHES "\\.cpp$")
      continue()
    endif()
    get_source_file_property(alone "${path}" SKIP_UNITY_BUILD_INCLUSION)
    get_source_file_property(no_pch "${path}" SKIP_PRECOMPILE_HEADERS)
    get_source_file_property(generated "${path}" GENERATED)
    get_source_file_property(definitions "${path}" COMPILE_DEFINITIONS)
    get_source_file_property(options "${path}" COMPILE_OPTIONS)
    set(name "")
    foreach(root IN LISTS roots)
      cmake_path(IS_PREFIX root "${path}" NORMALIZE under)
      if(under)
        file(RELATIVE_PATH name "${root}" "${path}")
        break()
      endif()
    endforeach()
    if(alone OR no_pch OR generated OR definitions OR options OR name STREQUAL "")
      continue()
    endif()
    list(APPEND members "${path}")
    string(APPEND content "#include \"${name}\"\n")
    list(LENGTH members count)
    if(count EQUAL HQ_UNITY_BATCH)
      _hq_unity_group(${target} ${groups} "${content}" "${members}")
      math(EXPR groups "${groups} + 1")
      set(members "")
      set(content "")
    endif()
  endforeach()
  list(LENGTH members count)
  if(count GREATER 1)
    _hq_unity_group(${target} ${groups} "${content}" "${members}")
  endif()
endfunction()

function(_hq_unity_group target index content members)
  set(file "${CMAKE_CURRENT_BINARY_DIR}/unity/${target}_${index}.cpp")
  file(GENERATE OUTPUT "${file}" CONTENT "// Sources of ${target} compiled as one object.\n${content}")
  target_sources(${target} PRIVATE "${file}")
  # g++ warns of types of the anonymous namespace in the coroutine frames of a
  # file it did not start from, as it would for a header that several objects
  # include; each source here is in one object only.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set_source_files_properties("${file}" PROPERTIES COMPILE_OPTIONS -Wno-subobject-linkage)
  endif()
  set_source_files_properties(${members} PROPERTIES HEADER_FILE_ONLY ON)
endfunction()

# hq_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...] [PRECOMPILED <set>]
#            [OWN_PRECOMPILED])
function(hq_library name)
  cmake_parse_arguments(ARG "OWN_PRECOMPILED" "PRECOMPILED" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  hq_warnings(${name})
  if(NOT ARG_PRECOMPILED)
    set(ARG_PRECOMPILED program)
  endif()
  if(ARG_OWN_PRECOMPILED)
    hq_precompiled_headers(${name} ${ARG_PRECOMPILED} OWN)
  else()
    hq_precompiled_headers(${name} ${ARG_PRECOMPILED})
  endif()
  # Deferred to the end of the folder's list file, after the properties set
  # on its sources there.
  cmake_language(EVAL CODE "cmake_language(DEFER CALL hq_unity [[${name}]])")
endfunction()

# hq_test(<name> SOURCES ... DEPS ... [SERIAL] [NO_PRECOMPILED]) builds one
# GoogleTest executable and registers its cases with CTest; SERIAL cases run
# while no other test does (for those that measure times under a load of
# their own); NO_PRECOMPILED for a suite whose compile flags differ from the
# other suites' (and too few objects to make a precompiled header of its own
# pay).
function(hq_test name)
  cmake_parse_arguments(ARG "SERIAL;NO_PRECOMPILED" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    HQ_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    HQ_BINARY_DIR="${PROJECT_BINARY_DIR}")
  hq_warnings(${name})
  hq_test_code(${name})
  if(NOT ARG_NO_PRECOMPILED)
    hq_precompiled_headers(${name} tests)
    cmake_language(EVAL CODE "cmake_language(DEFER CALL hq_unity [[${name}]])")
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}" RUN_SERIAL ${ARG_SERIAL})
endfunction()

# hq_add_areas(dir...) adds each sub-folder that has a CMakeLists.txt, in order.
macro(hq_add_areas)
  foreach(area ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${area}/CMakeLists.txt)
      add_subdirectory(${area})
    endif()
  endforeach()
endmacro()

# hq_split_debug_info(<target>...): after each link, the debug information of
# a program or module that users run moves into <file>.debug beside it; the
# file itself is stripped and links to that debug file by name and checksum
# (cmake/tools/split_debug_info), so gdb reads a crash with full information
# while what runs carries none of it.
function(hq_split_debug_info)
  foreach(target ${ARGN})
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${PROJECT_SOURCE_DIR}/cmake/tools/split_debug_info ${CMAKE_OBJCOPY} ${CMAKE_READELF}
              $<TARGET_FILE:${target}>
      VERBATIM)
    set_property(TARGET ${target} APPEND PROPERTY ADDITIONAL_CLEAN_FILES $<TARGET_FILE:${target}>.debug)
  endforeach()
endfunction()
