# plimo_module(NAME DEPS ...): one static library per folder, with its headers under
# include/plimo/<module>, sources under src/ and one GoogleTest executable built from
# every tests/*_test.cpp (and tests/support/*.cpp). Globs keep new files from needing CMake edits.
function(plimo_module name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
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
    gtest_discover_tests(${name}-tests TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
  endif()
endfunction()
