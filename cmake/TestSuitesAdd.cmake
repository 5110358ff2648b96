# Run after a test program's build (kuvo_discover_tests, TestSuites.cmake):
# lists its GoogleTest tests and writes CTEST_FILE, one CTest test per suite.
# In: TEST_EXECUTABLE, TEST_WORKING_DIR, TEST_FILTER, NAME_SUFFIX,
# TEST_PROPERTIES (name value pairs, ";" written as <KUVO_SEP>), CTEST_FILE.
set(list_args --gtest_list_tests)
if(TEST_FILTER)
  list(APPEND list_args "--gtest_filter=${TEST_FILTER}")
endif()
execute_process(COMMAND "${TEST_EXECUTABLE}" ${list_args}
  WORKING_DIRECTORY "${TEST_WORKING_DIR}"
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors TIMEOUT 60)
if(NOT result EQUAL 0)
  file(REMOVE "${CTEST_FILE}")
  message(FATAL_ERROR "Listing the tests of ${TEST_EXECUTABLE} failed (${result}):\n${output}${errors}")
endif()

# "Suite." starts a suite (a typed or parameterized one says its parameter
# after "#"); "  Test" (likewise) is one of its tests.
string(REPLACE ";" "<KUVO_SEMI>" output "${output}")
string(REPLACE "\n" ";" lines "${output}")
set(suites "")
set(suite "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE " *#.*" "" line "${line}")
  if(line MATCHES "^([^ ]+)\\.$")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set(tests_${suite} "")
  elseif(line MATCHES "^  ([^ ]+)$" AND NOT suite STREQUAL "")
    list(APPEND tests_${suite} "${suite}.${CMAKE_MATCH_1}")
  endif()
endforeach()

string(REPLACE "<KUVO_SEP>" ";" props "${TEST_PROPERTIES}")
set(props_text "")
foreach(p IN LISTS props)
  string(APPEND props_text " [==[${p}]==]")
endforeach()

set(text "# Written by cmake/TestSuitesAdd.cmake after the build of ${TEST_EXECUTABLE}\n")
foreach(suite IN LISTS suites)
  # The suite's tests by name: the filter never runs a test that the
  # program's TEST_FILTER left out.
  list(JOIN tests_${suite} ":" filter)
  set(name "${suite}${NAME_SUFFIX}")
  string(APPEND text "add_test([==[${name}]==] [==[${TEST_EXECUTABLE}]==] "
                     "[==[--gtest_filter=${filter}]==])\n"
                     "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY "
                     "[==[${TEST_WORKING_DIR}]==]${props_text})\n")
endforeach()
file(WRITE "${CTEST_FILE}" "${text}")
