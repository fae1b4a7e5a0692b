# plimo_module(NAME DEPS ...): one static library per folder, with its headers under
# include/plimo/<module>, sources under src/ and one GoogleTest executable built from
# every tests/*_test.cpp (and tests/support/*.cpp). Globs keep new files from needing CMake edits.
# PCH and TEST_PCH name further headers most of the module's sources and tests include, for their
# precompiled headers (PLIMO_PCH); only headers of the module and of what it declares.
# TEST_GROUPS takes pairs of a group and a file pattern (`cycle api_routes2_cycle` or
# `routes1 api_routes1_*`, matched as tests/<pattern>_test.cpp): each group's files make a
# program of their own, <NAME>-<group>-tests, and the other files <NAME>-tests. The sanitizer runs
# start each program once, so a module whose tests run long is split to keep every program short.
# The helpers of tests/support/*.cpp are compiled once, into an object library that every program
# of the module links. The module's test programs and that library are listed in the global
# property plimo_test_programs_<NAME> (what a module adds to its programs, its helpers need too).
function(plimo_module name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS;PCH;TEST_PCH;TEST_GROUPS" ${ARGN})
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
  # Helpers that only the tests call (tests/support/*.cpp), linked into every test program.
  file(GLOB test_support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/*.cpp)
  if(NOT tests OR NOT PLIMO_BUILD_TESTS)
    return()
  endif()
  foreach(test ${tests} ${test_support})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${test})
    # Only the files that use the folder names get them: an absolute path on the command line
    # would keep ccache from sharing the other objects between clones in different folders.
    file(STRINGS ${test} uses_dirs REGEX "PLIMO_(SOURCE|BINARY)_DIR" LIMIT_COUNT 1)
    if(uses_dirs)
      set_property(SOURCE ${test} APPEND PROPERTY COMPILE_DEFINITIONS PLIMO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                                                       PLIMO_BINARY_DIR="${PROJECT_BINARY_DIR}")
    endif()
  endforeach()
  # The files of each group, in the order the groups are first named.
  set(rest ${tests})
  set(groups)
  set(taken)
  set(pairs ${ARG_TEST_GROUPS})
  while(pairs)
    list(POP_FRONT pairs group pattern)
    if(NOT pattern)
      message(FATAL_ERROR "${name}: TEST_GROUPS ends with '${group}' without a file pattern")
    endif()
    file(GLOB matched CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/${pattern}_test.cpp)
    if(NOT matched)
      message(FATAL_ERROR "${name}: no tests/${pattern}_test.cpp for the test group '${group}'")
    endif()
    # A file goes to the first group whose pattern names it.
    if(taken)
      list(REMOVE_ITEM matched ${taken})
    endif()
    list(APPEND taken ${matched})
    list(APPEND groups ${group})
    list(APPEND files_${group} ${matched})
    if(matched)
      list(REMOVE_ITEM rest ${matched})
    endif()
  endwhile()
  list(REMOVE_DUPLICATES groups)
  set(programs)
  set(support "")
  set(pch_from "")
  if(test_support)
    # Built with the programs' flags (position-independent as an executable, not as a library), so
    # its precompiled header serves them all.
    set(support ${name}-test-support)
    add_library(${support} OBJECT ${test_support})
    set_target_properties(${support} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(${support} PRIVATE ${CMAKE_CXX_COMPILE_OPTIONS_PIE})
    target_link_libraries(${support} PRIVATE ${name} ${ARG_TEST_DEPS} plimo-testsupport GTest::gtest GTest::gmock)
    plimo_test_program_flags(${support})
    if(PLIMO_PCH)
      target_precompile_headers(${support} PRIVATE ${plimo_test_pch} ${ARG_TEST_PCH})
    endif()
    set(pch_from ${support})
  endif()
  if(rest)
    plimo_test_program(${name} ${name}-tests "${rest}" "${pch_from}" "${ARG_TEST_DEPS}" "${ARG_TEST_PCH}")
    list(APPEND programs ${name}-tests)
  endif()
  foreach(group ${groups})
    if(NOT files_${group})
      continue()
    endif()
    # One precompiled header serves every program of the module.
    if(NOT pch_from AND programs)
      list(GET programs 0 pch_from)
    endif()
    plimo_test_program(${name} ${name}-${group}-tests "${files_${group}}" "${pch_from}" "${ARG_TEST_DEPS}"
                       "${ARG_TEST_PCH}")
    list(APPEND programs ${name}-${group}-tests)
  endforeach()
  if(support)
    foreach(program ${programs})
      target_link_libraries(${program} PRIVATE ${support})
    endforeach()
    list(APPEND programs ${support})
  endif()
  set_property(GLOBAL PROPERTY plimo_test_programs_${name} ${programs})
endfunction()

# One GoogleTest program of a module: its files and the precompiled header of another program of
# the module when one is named (the same flags, so it fits).
# Every program's cases are listed under the module's name, whichever program holds them.
function(plimo_test_program module target files pch_from test_deps test_pch)
  add_executable(${target} ${files})
  target_link_libraries(${target} PRIVATE ${module} ${test_deps} plimo-testsupport GTest::gtest GTest::gmock
                                          GTest::gtest_main)
  plimo_test_program_flags(${target})
  if(PLIMO_PCH)
    if(pch_from)
      target_precompile_headers(${target} REUSE_FROM ${pch_from})
    else()
      target_precompile_headers(${target} PRIVATE ${plimo_test_pch} ${test_pch})
    endif()
  endif()
  # The test cases are listed when ctest runs, not after every link: `make test` runs the
  # programs whole and need not start each one once more while building.
  gtest_discover_tests(${target} TEST_PREFIX "${module}." DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 120)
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
