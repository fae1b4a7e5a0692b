# plimo_module(NAME DEPS ...): one static library per folder, with its headers under
# include/plimo/<module>, sources under src/ and one GoogleTest executable built from
# every tests/*_test.cpp (and tests/support/*.cpp). Globs keep new files from needing CMake edits.
# PCH and TEST_PCH name further headers most of the module's sources and tests include, for their
# precompiled headers (PLIMO_PCH); only headers of the module and of what it declares.
function(plimo_module name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS;PCH;TEST_PCH" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    if(PLIMO_PCH)
      target_precompile_headers(${name} PRIVATE ${plimo_pch} ${ARG_PCH})
    endif()
  else()
    # Header-only so far.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  # Helpers that only the tests call (tests/support/*.cpp) are built into the test program.
  file(GLOB test_support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/*.cpp)
  if(tests AND PLIMO_BUILD_TESTS)
    add_executable(${name}-tests ${tests} ${test_support})
    target_link_libraries(${name}-tests PRIVATE ${name} ${ARG_TEST_DEPS} plimo-testsupport GTest::gtest GTest::gmock GTest::gtest_main)
    # Only the files that use the folder names get them: an absolute path on the command line
    # would keep ccache from sharing the other objects between clones in different folders.
    foreach(test ${tests} ${test_support})
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${test})
      file(STRINGS ${test} uses_dirs REGEX "PLIMO_(SOURCE|BINARY)_DIR" LIMIT_COUNT 1)
      if(uses_dirs)
        set_property(SOURCE ${test} APPEND PROPERTY COMPILE_DEFINITIONS
          PLIMO_SOURCE_DIR="${PROJECT_SOURCE_DIR}" PLIMO_BINARY_DIR="${PROJECT_BINARY_DIR}")
      endif()
    endforeach()
    plimo_test_program_flags(${name}-tests)
    if(PLIMO_PCH)
      target_precompile_headers(${name}-tests PRIVATE ${plimo_test_pch} ${ARG_TEST_PCH})
    endif()
    # The test cases are listed when ctest runs, not after every link: `make test` runs the
    # programs whole and need not start each one once more while building.
    gtest_discover_tests(${name}-tests TEST_PREFIX "${name}." DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 120)
  endif()
endfunction()

# Code that only the tests run needs no coverage for the fuzzers: it is left out, which saves a
# fifth of the test programs' compile time in the sanitizer build.
function(plimo_test_program_flags target)
  if(PLIMO_BUILD_FUZZ)
    target_compile_options(${target} PRIVATE -fno-sanitize=fuzzer-no-link)
  endif()
endfunction()

# What nearly every source includes, parsed once per library and test program (PLIMO_PCH, the
# sanitizer builds): the standard headers and the JSON and log headers of plimo-base, which every
# module uses; for the tests also GoogleTest and the shared test helpers. The gcc build compiles
# without them, so a file that misses an include of its own still fails there.
set(plimo_pch
    <algorithm> <atomic> <chrono> <cstdint> <filesystem> <functional> <map> <memory> <mutex> <optional> <set>
    <sstream> <string> <string_view> <thread> <variant> <vector> <plimo/base/json_read.hpp>
    <plimo/base/json_write.hpp> <plimo/base/log.hpp>)
set(plimo_test_pch
    <gtest/gtest.h> <gmock/gmock.h> ${plimo_pch} <plimo/testsupport/temp_dir.hpp> <plimo/testsupport/loopback.hpp>
    <plimo/testsupport/child.hpp>)
