# The simple XML model with its parser and writer, and the libxml2 file
# manager (libxml2 stays private to the library: XmlDoc.h only declares its
# document type).
find_package(LibXml2 REQUIRED)
target_sources(u3 PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/XMLSimple.cpp
  ${CMAKE_CURRENT_LIST_DIR}/XMLSimpleParser.cpp
  ${CMAKE_CURRENT_LIST_DIR}/XMLSimpleWriter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/XmlDoc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/XMLFileManager.cpp
)
target_link_libraries(u3 PRIVATE LibXml2::LibXml2)
