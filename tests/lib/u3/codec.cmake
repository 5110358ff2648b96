# Tests of Base64, version information, lists, the component-stream codec,
# Variant and resources. Base64 runs coreutils base64 as its peer.
target_sources(u3_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/Base64_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Filer_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Lists_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Resources_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Variant_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VersionInfo_test.cpp
)

# A loadable module with resources of its own, embedded by the same build step
# as the program's, from a folder of sample files written here (rewritten only
# when their content changes).
set(_fixture "${CMAKE_CURRENT_BINARY_DIR}/resource_fixture")
string(ASCII 233 _e_acute)
set(_fixture_files
  "plebl.xml|<rows>\n  <row/>\n</rows>"
  "FormMain.tfm|object FormMain\nend"
  "FormMain.png|PNG"
  "Empty.bin|"
  "sub/Say \"hi\".txt|quoted"
  "bytes.dat|caf${_e_acute}"
  ".gitkeep|")
set(_fixture_paths "")
foreach(_entry IN LISTS _fixture_files)
  string(FIND "${_entry}" "|" _bar)
  string(SUBSTRING "${_entry}" 0 ${_bar} _name)
  math(EXPR _start "${_bar} + 1")
  string(SUBSTRING "${_entry}" ${_start} -1 _content)
  file(CONFIGURE OUTPUT "${_fixture}/${_name}" CONTENT "${_content}")
  list(APPEND _fixture_paths "${_fixture}/${_name}")
endforeach()

set(_fixture_cpp "${CMAKE_CURRENT_BINARY_DIR}/generated/TestResources.cpp")
add_custom_command(
  OUTPUT "${_fixture_cpp}"
  COMMAND "${CMAKE_COMMAND}" "-DRESOURCE_DIR=${_fixture}" "-DRESOURCE_OUTPUT=${_fixture_cpp}"
          -P "${CMAKE_SOURCE_DIR}/src/lib/u3/codec.cmake"
  DEPENDS ${_fixture_paths} "${CMAKE_SOURCE_DIR}/src/lib/u3/codec.cmake"
  COMMENT "Embedding the test resources"
  VERBATIM)
add_library(u3_test_resources MODULE "${_fixture_cpp}")
target_include_directories(u3_test_resources PRIVATE "${CMAKE_SOURCE_DIR}/src/lib/u3")
add_dependencies(u3_tests u3_test_resources)
target_compile_definitions(u3_tests PRIVATE
  KUVO_TEST_RESOURCE_MODULE="$<TARGET_FILE:u3_test_resources>"
  KUVO_CMAKE_COMMAND="${CMAKE_COMMAND}")
