# kuvo_discover_tests(<target> [TEST_FILTER <gtest filter>] [SUFFIX <text>]
#                     [PROPERTIES <name> <value>...])
# Gives CTest one test per GoogleTest suite of the program (the suite's
# tests in one process, the suite's name as the test's name), found after
# each build as gtest_discover_tests finds single tests. Most tests spend
# more time starting their process (the sanitizer runtime, the Firebird
# client and engine) than running, so a process per suite saves most of
# those starts (the ASan tests take a third less time on two cores); CTest
# still runs the suites in parallel. One
# test of a suite runs alone as
#   <program> --gtest_filter=Suite.Test
# and the whole suite with ctest -R '^Suite$' --output-on-failure.
# TEST_FILTER narrows the tests (a GoogleTest filter, as
# gtest_discover_tests takes it); SUFFIX follows each suite's name (a
# program listed twice, with two filters); PROPERTIES are set on every test
# made.
set(KUVO_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/TestSuitesAdd.cmake)

function(kuvo_discover_tests target)
  cmake_parse_arguments(D "" "TEST_FILTER;SUFFIX" "PROPERTIES" ${ARGN})
  get_property(count TARGET ${target} PROPERTY KUVO_SUITE_LISTS)
  if(NOT count)
    set(count 0)
  endif()
  math(EXPR next "${count} + 1")
  set_property(TARGET ${target} PROPERTY KUVO_SUITE_LISTS ${next})
  set(ctest_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_${count}.cmake")
  # The properties go to the script as one argument.
  string(REPLACE ";" "<KUVO_SEP>" props "${D_PROPERTIES}")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND}
      -D "TEST_EXECUTABLE=$<TARGET_FILE:${target}>"
      -D "TEST_WORKING_DIR=${CMAKE_CURRENT_BINARY_DIR}"
      -D "TEST_FILTER=${D_TEST_FILTER}"
      -D "NAME_SUFFIX=${D_SUFFIX}"
      -D "TEST_PROPERTIES=${props}"
      -D "CTEST_FILE=${ctest_file}"
      -P ${KUVO_SUITES_SCRIPT}
    BYPRODUCTS ${ctest_file}
    VERBATIM)
  # A program that was not built has no list: CTest then shows a test
  # <target>_NOT_BUILT that fails, as gtest_discover_tests does.
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_${count}_include.cmake")
  file(WRITE "${include_file}"
    "if(EXISTS [==[${ctest_file}]==])\n"
    "  include([==[${ctest_file}]==])\n"
    "else()\n"
    "  add_test([==[${target}_NOT_BUILT${D_SUFFIX}]==] [==[${target}_NOT_BUILT${D_SUFFIX}]==])\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
