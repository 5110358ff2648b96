# File transfer, form descriptions and their translation, client control
# classes, grid data lists and the server tree view.
find_package(LibXml2 REQUIRED)
target_sources(session PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ControlClass.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DataListServer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/FileTransfer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/FileTransferXml.cpp
  ${CMAKE_CURRENT_LIST_DIR}/FormDescription.cpp
  ${CMAKE_CURRENT_LIST_DIR}/FormDescriptionXml.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ServerUserTransfer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TreeViewServer.cpp
)
target_link_libraries(session PRIVATE LibXml2::LibXml2)
