# Run after a test program links (cmake -P): lists its GoogleTest cases and
# writes the ctest entries for them into CTEST_FILE.
#
# One entry per suite runs the suite's cases in one process: starting a
# process per case (and, under the sanitizers, the sanitizer runtime with it)
# cost more than the separation gave. Cases that need a process of their own
# keep an entry each: every case of a PER_CASE program (crash reports, a main
# that enters a namespace) and of a suite named *DeathTest.
#
# Inputs (-D): TEST_EXECUTABLE, TEST_WORKING_DIR, CTEST_FILE, PER_CASE (ON/OFF),
# EXCLUDE (a GoogleTest filter of suites registered elsewhere, such as the
# namespace suites that only their runner may start; may be empty),
# SUITE_TIMEOUT and CASE_TIMEOUT (seconds).
cmake_minimum_required(VERSION 3.25)

set(list_args --gtest_list_tests)
if(EXCLUDE)
  list(APPEND list_args "--gtest_filter=-${EXCLUDE}")
endif()
execute_process(COMMAND "${TEST_EXECUTABLE}" ${list_args}
  WORKING_DIRECTORY "${TEST_WORKING_DIR}"
  TIMEOUT 120
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE listing_errors
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(REMOVE "${CTEST_FILE}")
  message(FATAL_ERROR "Listing the cases of ${TEST_EXECUTABLE} failed (${result}):\n${listing}${listing_errors}")
endif()

# The listing: "Suite." lines, each followed by "  Case" lines; parameterised
# forms carry a "  # GetParam() = ..." comment after the name.
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(script "")
set(suite "")
set(suite_cases 0)

macro(ry_emit_suite)
  if(suite AND suite_cases GREATER 0 AND NOT suite_per_case)
    string(APPEND script
      "add_test([==[${suite}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==])\n"
      "set_tests_properties([==[${suite}]==] PROPERTIES WORKING_DIRECTORY [==[${TEST_WORKING_DIR}]==]"
      " SKIP_RETURN_CODE 77 TIMEOUT ${SUITE_TIMEOUT})\n")
  endif()
endmacro()

foreach(line IN LISTS lines)
  string(REGEX REPLACE " *#.*$" "" line "${line}")
  if(line MATCHES "^([^ ].*)\\.$")
    ry_emit_suite()
    set(suite "${CMAKE_MATCH_1}")
    set(suite_cases 0)
    set(suite_per_case OFF)
    if(PER_CASE OR suite MATCHES "DeathTest$")
      set(suite_per_case ON)
    endif()
  elseif(line MATCHES "^  ([^ ]+)$" AND suite)
    set(case "${CMAKE_MATCH_1}")
    if(suite MATCHES "^DISABLED_" OR suite MATCHES "/DISABLED_" OR case MATCHES "^DISABLED_")
      continue()
    endif()
    math(EXPR suite_cases "${suite_cases} + 1")
    if(suite_per_case)
      set(name "${suite}.${case}")
      string(APPEND script
        "add_test([==[${name}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${name}]==])\n"
        "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${TEST_WORKING_DIR}]==]"
        " SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==] SKIP_RETURN_CODE 77 TIMEOUT ${CASE_TIMEOUT})\n")
    endif()
  endif()
endforeach()
ry_emit_suite()

file(WRITE "${CTEST_FILE}" "${script}")
