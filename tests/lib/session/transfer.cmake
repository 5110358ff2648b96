# File transfer, form descriptions, control classes, grid data lists, tree view.
target_sources(session_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ControlClass_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DataListServer_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/FileTransfer_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/FileTransferUpload_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/FormDescription_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TreeViewServer_test.cpp
)
target_compile_definitions(session_tests PRIVATE
  KUVO_SESSION_FIXTURES="${CMAKE_SOURCE_DIR}/tests/fixtures/session")
