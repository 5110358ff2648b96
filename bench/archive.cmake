# ZIP archives and PDF page counts against zip, unzip and qpdf.
add_executable(archive_bench ${CMAKE_CURRENT_LIST_DIR}/Archive_bench.cpp)
target_link_libraries(archive_bench PRIVATE u3 benchmark::benchmark benchmark::benchmark_main)
