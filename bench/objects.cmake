# Document model: property writes by name against direct calls, application
# XML of a 20,000-object tree against libxml2 parsing the same text, and the
# tree stream in MB/s.
find_package(LibXml2 REQUIRED)
add_executable(objects_bench ${CMAKE_CURRENT_LIST_DIR}/Objects_bench.cpp)
target_link_libraries(objects_bench PRIVATE objects ert LibXml2::LibXml2
  benchmark::benchmark benchmark::benchmark_main)
# Rule recalculation: one input change on graphs of growing size, and a full pass.
add_executable(recalc_bench ${CMAKE_CURRENT_LIST_DIR}/Recalc_bench.cpp)
target_link_libraries(recalc_bench PRIVATE ert objects benchmark::benchmark benchmark::benchmark_main)
# The rule file: load and save of 10,000 properties and 20,000 nodes next to
# the component-stream codec reading the same bytes.
add_executable(rulefile_bench ${CMAKE_CURRENT_LIST_DIR}/RuleFile_bench.cpp)
target_link_libraries(rulefile_bench PRIVATE ert objects benchmark::benchmark benchmark::benchmark_main)
# Collections of 400 to 8,000 instances of 50 rule properties: create, free
# and delete one row (linear in the collection's size).
add_executable(collections_bench ${CMAKE_CURRENT_LIST_DIR}/Collections_bench.cpp)
target_link_libraries(collections_bench PRIVATE ert objects benchmark::benchmark benchmark::benchmark_main)
