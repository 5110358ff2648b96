# ZIP archives (minizip, zlib) and the PDF reader with its page checks.
find_package(PkgConfig REQUIRED)
pkg_check_modules(MINIZIP REQUIRED IMPORTED_TARGET minizip)
find_package(ZLIB REQUIRED)
target_sources(u3 PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/Zip.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ZipCommon.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ZipExtract.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ZipWrite.cpp
)
# Only the library: minizip's include folder would shadow <crypt.h> and others
# for every source of u3; its headers are included as <minizip/...>.
target_link_libraries(u3 PRIVATE ${MINIZIP_LINK_LIBRARIES} ZLIB::ZLIB)
target_sources(u3 PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/PdfChecks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PdfFile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PdfFonts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PdfReader.cpp
)
