# Tests of the ZIP archives and the PDF reader. They run the real zip, unzip,
# python3 (zipfile), qpdf and pdfinfo programs as peers.
find_package(ZLIB REQUIRED)
target_sources(u3_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/PdfReader_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Zip_test.cpp
)
target_link_libraries(u3_tests PRIVATE ZLIB::ZLIB)
