# Simple XML model, parser and writer; libxml2 file manager.
target_sources(u3_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/XMLSimple_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/XMLSimpleWriter_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/XMLSimpleFuzz_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/XMLSimplePeer_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/XMLFileManager_test.cpp
)
