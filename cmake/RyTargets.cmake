# Helpers shared by every area's CMakeLists.txt.

# Precompiled standard (and, for tests, GoogleTest) headers: the same few heavy
# headers are otherwise parsed again for every file, which dominates the
# two-configuration CI build. One header is built per kind and every library or
# test program reuses it: a header per target cost 80-130 MB of disk each, and
# the copies filled the CI machine's disk.
option(RY_PRECOMPILED_HEADERS "Precompile the common standard and test headers" ON)
set(RY_PCH_STD <algorithm> <atomic> <cstdint> <cstring> <functional> <map> <memory> <mutex>
  <optional> <sstream> <string> <string_view> <thread> <unordered_map> <utility> <vector>)
set(RY_PCH_TEST ${RY_PCH_STD} <gtest/gtest.h> <gmock/gmock.h>)

if(RY_PRECOMPILED_HEADERS)
  # The owners compile nothing of their own; an empty unit carries the header.
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/ry_pch_owner.cpp CONTENT "")
  add_library(ry_pch_std OBJECT ${PROJECT_BINARY_DIR}/ry_pch_owner.cpp)
  target_precompile_headers(ry_pch_std PRIVATE ${RY_PCH_STD})
  if(RY_BUILD_TESTS)
    add_library(ry_pch_test OBJECT ${PROJECT_BINARY_DIR}/ry_pch_owner.cpp)
    # GoogleTest's interface definitions are part of what its header was built with.
    target_link_libraries(ry_pch_test PRIVATE GTest::gtest GTest::gmock)
    target_precompile_headers(ry_pch_test PRIVATE ${RY_PCH_TEST})
  endif()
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

# ry_add_library(<target> SOURCES <files...> [DEPS <targets...>])
# One static library per area; include paths are rooted at src/ and the
# repository root, so headers are included as "core/types/RyString.h".
function(ry_add_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
  if(RY_PRECOMPILED_HEADERS)
    target_precompile_headers(${target} REUSE_FROM ry_pch_std)
  endif()
  if(ARG_DEPS)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  endif()
endfunction()

# ry_add_test(<target> SOURCES <files...> [DEPS <targets...>])
# One GoogleTest program per area; each case becomes its own ctest entry, named
# <Suite>.<Case>, so an area's classes can be selected with ctest -R.
function(ry_add_test target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(RY_PRECOMPILED_HEADERS)
    target_precompile_headers(${target} REUSE_FROM ry_pch_test)
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300)
endfunction()

# ry_add_bench(<target> SOURCES <files...> [DEPS <targets...>])
function(ry_add_bench target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()
