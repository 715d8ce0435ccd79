# Precompiled standard (and, for tests, GoogleTest) headers. One header is
# built per kind and every library or test program reuses it (a header per
# target cost 80-130 MB of disk each).
# clang loads what a unit uses from its header: a test batch compiles 10-25 %
# faster with it (a small test unit about 70 %), a library batch 3-9 %.
# g++ maps its whole header (70 MB standard, 124 MB tests, even with line
# tables only) into every unit: for library batches that costs about what
# the parse saves (+4 %), and g++ 12 then reports -Warray-bounds false
# positives in library code, so the library header is on by default with
# clang only, and a g++ tree still finds a missing include in library code.
# Test batches, at -O0 and dominated by GoogleTest, gain with either
# compiler (g++: HTTP test batches -19 %, widget test batches -29 %), so the
# test header is on by default everywhere.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(ry_pch_default ON)
else()
  set(ry_pch_default OFF)
endif()
option(RY_PRECOMPILED_HEADERS "Precompile the common standard headers for libraries and programs" ${ry_pch_default})
option(RY_PRECOMPILED_TEST_HEADERS "Precompile the common standard and GoogleTest headers for test programs" ON)
set(RY_PCH_STD <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <deque> <functional> <map>
  <memory> <mutex> <optional> <set> <sstream> <string> <string_view> <thread> <unordered_map>
  <utility> <vector>)
set(RY_PCH_TEST ${RY_PCH_STD} <condition_variable> <filesystem> <fstream> <gtest/gtest.h> <gmock/gmock.h>)

# The owners compile nothing of their own; an empty unit carries the header.
if(RY_PRECOMPILED_HEADERS OR RY_PRECOMPILED_TEST_HEADERS)
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/ry_pch_owner.cpp CONTENT "")
endif()
if(RY_PRECOMPILED_HEADERS)
  add_library(ry_pch_std OBJECT ${PROJECT_BINARY_DIR}/ry_pch_owner.cpp)
  target_precompile_headers(ry_pch_std PRIVATE ${RY_PCH_STD})
endif()

# Adds each listed folder that already holds a CMakeLists.txt; areas appear as
# their code arrives.
function(ry_add_subdirectories)
  foreach(dir IN LISTS ARGN)
    if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt")
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# Libraries compile their files in batches too (see the test batches below):
# most of a library file's compile time goes to parsing the standard and
# framework headers, which a batch parses once (at 32 files a batch the
# GUI library takes 28 % less CPU than at 8). Names with internal linkage
# (anonymous namespaces, static functions and constants) must therefore
# differ between the files of one library, and no file may leave macros or
# using-directives behind. A library asks for batches with UNITY; a file that
# cannot share sets the source property SKIP_UNITY_BUILD_INCLUSION, and
# RY_UNITY_LIBRARIES=OFF compiles every file alone (to find a clash).
option(RY_UNITY_LIBRARIES "Compile the files of UNITY libraries in batches" ON)
set(RY_UNITY_LIBRARY_BATCH 32 CACHE STRING "Library files per unity batch")

# ry_add_library(<target> [UNITY] SOURCES <files...> [DEPS <targets...>])
# One static library per area; include paths are rooted at src/ and the
# repository root, so headers are included as "core/types/RyString.h".
function(ry_add_library target)
  cmake_parse_arguments(ARG "UNITY" "" "SOURCES;DEPS" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  if(RY_UNITY_LIBRARIES AND ARG_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${RY_UNITY_LIBRARY_BATCH})
    # A batched file counts as a header to g++ (see the test batches).
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
  if(RY_PRECOMPILED_HEADERS)
    target_precompile_headers(${target} REUSE_FROM ry_pch_std)
  endif()
  if(ARG_DEPS)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  endif()
endfunction()

# Test programs compile their own files in batches (unity builds): each
# batch parses GoogleTest and the framework headers once instead of once per
# file, which is most of a test file's compile time. Files of one program
# therefore share one translation unit with their neighbours: helpers in
# their anonymous namespaces must have distinct names (or move to
# tests/support), and a file must not leave macros or using-directives behind
# that change its neighbours. A file that cannot share sets the source
# property SKIP_UNITY_BUILD_INCLUSION. RY_UNITY_TESTS=OFF compiles every file
# alone (to find which file a clash comes from).
option(RY_UNITY_TESTS "Compile the files of each test program in batches" ON)
set(RY_UNITY_TEST_BATCH 32 CACHE STRING "Test files per unity batch")

# Test code unoptimised in every build type: the libraries under test keep
# the build type's optimisation (the normal build tests optimised library
# code), while the test files are mostly GoogleTest's macros and templates,
# which -O2 spends most of a test batch's compile on and which run no
# faster for it (ry_http_tests unity_0: 59.0 CPU-s at -O2, 32.4 at -O0).
# OFF compiles them at the build type's level.
option(RY_TEST_CODE_O0 "Compile the test programs' own files without optimisation" ON)

# The options every test file and test support file compiles with.
function(ry_test_compile_settings target)
  # Test code needs backtraces, not a debugger's view of every local: the
  # reduced debug information compiles the heaviest test files about 40 %
  # faster. The libraries under test keep the full information.
  target_compile_options(${target} PRIVATE -g1)
  if(RY_TEST_CODE_O0)
    # Debug is -O0 already; leaving its command lines alone keeps them as they were.
    target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-O0>)
  endif()
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  if(RY_PRECOMPILED_TEST_HEADERS AND NOT target STREQUAL "ry_pch_test")
    target_precompile_headers(${target} REUSE_FROM ry_pch_test)
  endif()
endfunction()

if(RY_PRECOMPILED_TEST_HEADERS AND RY_BUILD_TESTS)
  add_library(ry_pch_test OBJECT ${PROJECT_BINARY_DIR}/ry_pch_owner.cpp)
  # GoogleTest's interface definitions are part of what its header was built with.
  target_link_libraries(ry_pch_test PRIVATE GTest::gtest GTest::gmock)
  # Built with the test code's own options: a header built at another
  # optimisation level is refused by the compiler (g++ skips it with a
  # warning and parses the text, clang stops).
  ry_test_compile_settings(ry_pch_test)
  target_precompile_headers(ry_pch_test PRIVATE ${RY_PCH_TEST})
endif()

# ry_add_test(<target> SOURCES <files...> [DEPS <targets...>] [PER_CASE])
# One GoogleTest program per area. ctest gets one entry per suite, named
# <Suite> (select with ctest -R), which runs the suite's cases in one
# process; PER_CASE programs, and suites named *DeathTest, get one entry per
# case, <Suite>.<Case>, for cases that need a process of their own. Suites a
# runner starts (ry_add_netns_test) are registered only through it.
#
# Listed files under tests/support/ are compiled once for the whole tree (an
# object library each, linked whole into every program that lists it, so
# their static registrations stay), with the DEPS and compile definitions of
# the first program that lists them: programs sharing one must agree on the
# definitions it reads.
set(RY_DISCOVER_TESTS_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/RyDiscoverTests.cmake)
function(ry_add_test target)
  cmake_parse_arguments(ARG "PER_CASE" "" "SOURCES;DEPS" ${ARGN})
  if(NOT TARGET ry_test_main)
    add_library(ry_test_main STATIC ${PROJECT_SOURCE_DIR}/tests/support/main/RyTestMain.cpp)
    target_link_libraries(ry_test_main PUBLIC GTest::gtest GTest::gmock)
  endif()
  set(own_sources "")
  set(support_objects "")
  foreach(source IN LISTS ARG_SOURCES)
    get_filename_component(path "${source}" ABSOLUTE)
    file(RELATIVE_PATH relative "${PROJECT_SOURCE_DIR}/tests/support" "${path}")
    if(relative MATCHES "^\\.\\./" OR IS_ABSOLUTE "${relative}")
      list(APPEND own_sources "${source}")
      continue()
    endif()
    string(REGEX REPLACE "\\.[^.]*$" "" stem "${relative}")
    string(MAKE_C_IDENTIFIER "ry_test_support_${stem}" support)
    if(NOT TARGET ${support})
      add_library(${support} OBJECT "${path}")
      ry_test_compile_settings(${support})
      target_link_libraries(${support} PUBLIC ${ARG_DEPS} GTest::gtest GTest::gmock)
      target_compile_definitions(${support} PRIVATE $<TARGET_PROPERTY:${target},COMPILE_DEFINITIONS>)
    endif()
    list(APPEND support_objects ${support})
  endforeach()
  add_executable(${target} ${own_sources})
  ry_test_compile_settings(${target})
  if(RY_UNITY_TESTS)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${RY_UNITY_TEST_BATCH})
    # Included into a batch, a test file counts as a header to g++, which
    # then warns about every fixture in an anonymous namespace; each file is
    # still in exactly one translation unit. Clang has no such warning.
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
  target_link_libraries(${target} PRIVATE ${support_objects} ${ARG_DEPS} ry_test_main GTest::gtest GTest::gmock)
  set(per_case OFF)
  if(ARG_PER_CASE)
    set(per_case ON)
  endif()
  set(ctest_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_tests.cmake)
  add_custom_command(TARGET ${target} POST_BUILD
    BYPRODUCTS ${ctest_file}
    COMMAND ${CMAKE_COMMAND}
      -D TEST_EXECUTABLE=$<TARGET_FILE:${target}>
      -D TEST_WORKING_DIR=${CMAKE_CURRENT_BINARY_DIR}
      -D CTEST_FILE=${ctest_file}
      -D PER_CASE=${per_case}
      -D "EXCLUDE=$<JOIN:$<TARGET_PROPERTY:${target},RY_TEST_REGISTERED_ELSEWHERE>,:>"
      -D SUITE_TIMEOUT=900
      -D CASE_TIMEOUT=300
      -P ${RY_DISCOVER_TESTS_SCRIPT}
    VERBATIM)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake)
  file(WRITE ${include_file}
    "if(EXISTS \"${ctest_file}\")\n"
    "  include(\"${ctest_file}\")\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# ry_add_bench(<target> SOURCES <files...> [DEPS <targets...>])
function(ry_add_bench target)
  if(NOT RY_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()
