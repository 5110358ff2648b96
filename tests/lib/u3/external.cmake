# Tests of the renderer/XSLT runner, the TIFF binding and the proxy tunnel.
target_sources(u3_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/Renderer_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TiffLib_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ProxyTunnel_test.cpp
)
