# External programs and libraries: renderer/XSLT runner, TIFF binding, proxy tunnel.
find_package(PkgConfig REQUIRED)
pkg_check_modules(KUVO_TIFF REQUIRED IMPORTED_TARGET GLOBAL libtiff-4)
find_path(KUVO_ASIO_INCLUDE_DIR asio.hpp REQUIRED)

target_sources(u3 PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/Md4Des.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Ntlm.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ProxyTunnel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Renderer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TiffLib.cpp
)
# ProxyTunnel.h includes the header-only standalone Asio.
target_include_directories(u3 PUBLIC ${KUVO_ASIO_INCLUDE_DIR})
target_compile_definitions(u3 PUBLIC ASIO_STANDALONE)
target_link_libraries(u3 PRIVATE PkgConfig::KUVO_TIFF)
