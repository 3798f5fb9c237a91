# hq_library(<name> SOURCES ... [DEPS ...]) declares one area library with the
# project's warning set. Areas are static libraries linked into the program
# and into the tests.
set(HQ_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                -Wold-style-cast -Wcast-align -Woverloaded-virtual
                -Wconversion -Wsign-conversion
                -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough)

function(hq_warnings target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:${HQ_WARNINGS}>)
endfunction()

function(hq_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  hq_warnings(${name})
endfunction()

# hq_test(<name> SOURCES ... DEPS ... [SERIAL]) builds one GoogleTest
# executable and registers its cases with CTest; SERIAL cases (timings that
# other load would spoil) run while no other test runs.
function(hq_test name)
  cmake_parse_arguments(ARG "SERIAL" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    HQ_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    HQ_BINARY_DIR="${PROJECT_BINARY_DIR}")
  hq_warnings(${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set(_serial)
  if(ARG_SERIAL)
    set(_serial RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}" ${_serial})
endfunction()

# hq_add_areas(dir...) adds each sub-folder that has a CMakeLists.txt, in order.
macro(hq_add_areas)
  foreach(area ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${area}/CMakeLists.txt)
      add_subdirectory(${area})
    endif()
  endforeach()
endmacro()
