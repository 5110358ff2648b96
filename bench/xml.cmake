# The simple XML parser and writer against libxml2's xmlReadMemory and
# pugixml's load_buffer on the same input. pugixml serves only as a yardstick.
find_package(LibXml2 REQUIRED)
find_package(pugixml REQUIRED)
add_executable(xml_bench ${CMAKE_CURRENT_LIST_DIR}/Xml_bench.cpp)
target_link_libraries(xml_bench PRIVATE u3 LibXml2::LibXml2 pugixml::pugixml
  benchmark::benchmark benchmark::benchmark_main)
