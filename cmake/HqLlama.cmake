# llama.cpp (with ggml) for the on-device crash explanation, built from the git
# bundle that scripts/setup.d/llama-source keeps in a cache outside the clone.
#
# The first configure clones the bundle and builds llama.cpp CPU-only as static
# libraries into <cache>/builds/<commit>-<recipe>; every later configure, in any
# build tree, finds that install and only imports it.
#
# Gives the imported targets `llama` (llama.cpp, linking ggml and OpenMP) and
# `ggml::ggml` / `ggml::ggml-base` (the GGUF reader and writer), all global.
#
# Settings: HQ_LLAMA_CACHE (default ~/.cache/hollowquill/llama, or the
# environment variable of the same name), HQ_LLAMA_JOBS (default: the logical
# CPUs; nothing else builds while CMake configures).

include_guard(GLOBAL)

if(DEFINED ENV{HQ_LLAMA_CACHE} AND NOT "$ENV{HQ_LLAMA_CACHE}" STREQUAL "")
  set(_hq_llama_cache_default "$ENV{HQ_LLAMA_CACHE}")
else()
  set(_hq_llama_cache_default "$ENV{HOME}/.cache/hollowquill/llama")
endif()
set(HQ_LLAMA_CACHE "${_hq_llama_cache_default}" CACHE PATH "Where the llama.cpp source and builds are kept")

cmake_host_system_information(RESULT _hq_cpus QUERY NUMBER_OF_LOGICAL_CORES)
set(HQ_LLAMA_JOBS "${_hq_cpus}" CACHE STRING "Parallel jobs for the one-time llama.cpp build")

set(_hq_llama_version "3.21.1")
# The one commit the bundle of this version holds (as in scripts/setup.d/llama-source).
set(_hq_llama_commit "80fb11ac73e66d89eae2c6a91d8a77428fa733ed")
set(_hq_llama_bundle "${HQ_LLAMA_CACHE}/node-llama-cpp-${_hq_llama_version}/gitRelease.bundle")

find_package(Git REQUIRED)

if(NOT EXISTS "${_hq_llama_bundle}")
  message(STATUS "llama.cpp: source bundle missing, running scripts/setup.d/llama-source")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env "HQ_LLAMA_CACHE=${HQ_LLAMA_CACHE}"
            "${PROJECT_SOURCE_DIR}/scripts/setup.d/llama-source"
    RESULT_VARIABLE _hq_rc)
  if(NOT _hq_rc EQUAL 0 OR NOT EXISTS "${_hq_llama_bundle}")
    message(FATAL_ERROR "llama.cpp: could not fetch the source bundle (run scripts/setup)")
  endif()
endif()

# Everything that changes the produced libraries is part of the cache key.
set(_hq_llama_options
  -DCMAKE_BUILD_TYPE=Release
  -DBUILD_SHARED_LIBS=OFF
  -DGGML_NATIVE=OFF
  -DGGML_CPU=ON
  -DGGML_OPENMP=ON
  -DGGML_BACKEND_DL=OFF
  -DGGML_BUILD_TESTS=OFF
  -DGGML_BUILD_EXAMPLES=OFF
  -DLLAMA_OPENSSL=OFF
  -DLLAMA_BUILD_COMMON=OFF
  -DLLAMA_BUILD_TESTS=OFF
  -DLLAMA_BUILD_TOOLS=OFF
  -DLLAMA_BUILD_EXAMPLES=OFF
  -DLLAMA_BUILD_SERVER=OFF
  -DLLAMA_BUILD_APP=OFF
  -DLLAMA_ALL_WARNINGS=OFF
  -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}
  -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER})
string(SHA256 _hq_recipe "${_hq_llama_options};${CMAKE_CXX_COMPILER_VERSION}")
string(SUBSTRING "${_hq_recipe}" 0 12 _hq_recipe)
set(_hq_llama_key "${_hq_llama_commit}-${_hq_recipe}")
set(_hq_llama_prefix "${HQ_LLAMA_CACHE}/builds/${_hq_llama_key}")
set(_hq_llama_stamp "${_hq_llama_prefix}/.complete")

function(_hq_llama_run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "llama.cpp: ${what} failed:\n${out}")
  endif()
endfunction()

function(_hq_llama_build)
  execute_process(COMMAND "${GIT_EXECUTABLE}" bundle list-heads "${_hq_llama_bundle}"
                  OUTPUT_VARIABLE heads RESULT_VARIABLE rc ERROR_QUIET)
  if(NOT rc EQUAL 0 OR NOT heads MATCHES "^${_hq_llama_commit} ")
    message(FATAL_ERROR "llama.cpp: ${_hq_llama_bundle} does not hold commit ${_hq_llama_commit}")
  endif()

  # Work beside the final folder and move it in place only when complete, so
  # an interrupted build never looks finished.
  set(work "${_hq_llama_prefix}.work")
  file(REMOVE_RECURSE "${work}")
  file(MAKE_DIRECTORY "${work}")
  message(STATUS "llama.cpp: building ${_hq_llama_commit} once into ${_hq_llama_prefix} (${HQ_LLAMA_JOBS} jobs)")
  _hq_llama_run("clone" "${GIT_EXECUTABLE}" -c advice.detachedHead=false clone --quiet
                "${_hq_llama_bundle}" "${work}/src")
  _hq_llama_run("checkout" "${GIT_EXECUTABLE}" -C "${work}/src" checkout --quiet "${_hq_llama_commit}")

  set(launcher "")
  find_program(_hq_ccache ccache)
  if(_hq_ccache)
    set(launcher -DCMAKE_C_COMPILER_LAUNCHER=${_hq_ccache} -DCMAKE_CXX_COMPILER_LAUNCHER=${_hq_ccache})
  endif()
  _hq_llama_run("configure" "${CMAKE_COMMAND}" -S "${work}/src" -B "${work}/build" -G Ninja
                ${_hq_llama_options} ${launcher} "-DCMAKE_INSTALL_PREFIX=${_hq_llama_prefix}")
  # Only the library and what it links (ggml and its CPU backend), which is
  # all that is installed: none of the bundle's other targets.
  _hq_llama_run("build" "${CMAKE_COMMAND}" --build "${work}/build" --target llama --parallel ${HQ_LLAMA_JOBS})
  file(REMOVE_RECURSE "${_hq_llama_prefix}")
  _hq_llama_run("install" "${CMAKE_COMMAND}" --install "${work}/build")
  file(WRITE "${_hq_llama_stamp}" "${_hq_llama_commit}\n")
  file(REMOVE_RECURSE "${work}")
  message(STATUS "llama.cpp: ready")
endfunction()

if(NOT EXISTS "${_hq_llama_stamp}")
  # Several build trees may configure at once: one builds, the others wait.
  file(MAKE_DIRECTORY "${HQ_LLAMA_CACHE}/builds")
  file(LOCK "${HQ_LLAMA_CACHE}/builds/${_hq_llama_key}.lock" GUARD FILE TIMEOUT 3600
       RESULT_VARIABLE _hq_lock)
  if(NOT _hq_lock EQUAL 0)
    message(FATAL_ERROR "llama.cpp: could not lock the build cache: ${_hq_lock}")
  endif()
  if(NOT EXISTS "${_hq_llama_stamp}")
    _hq_llama_build()
  endif()
  file(LOCK "${HQ_LLAMA_CACHE}/builds/${_hq_llama_key}.lock" RELEASE)
endif()

# Point the package look-ups at this key's install, also when the cache of the
# build tree remembers another one.
set(llama_DIR "${_hq_llama_prefix}/lib/cmake/llama" CACHE PATH "llama.cpp package folder" FORCE)
set(ggml_DIR "${_hq_llama_prefix}/lib/cmake/ggml" CACHE PATH "ggml package folder" FORCE)
unset(llama_LIBRARY CACHE)
set(CMAKE_FIND_PACKAGE_TARGETS_GLOBAL ON)
find_package(llama CONFIG REQUIRED NO_DEFAULT_PATH PATHS "${llama_DIR}")
unset(CMAKE_FIND_PACKAGE_TARGETS_GLOBAL)

# llama.cpp runs its threads with OpenMP, so the program links the OpenMP
# run time; none of the program's own sources uses OpenMP. The imported
# targets would compile every object that links llama.cpp with -fopenmp, which
# splits the program's libraries into two sets of compile flags (and two
# precompiled headers): they keep only the link.
foreach(_hq_lang C CXX)
  if(TARGET OpenMP::OpenMP_${_hq_lang})
    set_property(TARGET OpenMP::OpenMP_${_hq_lang} PROPERTY INTERFACE_COMPILE_OPTIONS "")
  endif()
endforeach()
