# The database layer against the same work done directly through the Firebird
# OO API, on a fresh embedded database (see Database_bench.cpp).
add_executable(database_bench ${CMAKE_CURRENT_LIST_DIR}/Database_bench.cpp)
target_compile_definitions(database_bench PRIVATE
  KUVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  KUVO_BENCH_DIR="${CMAKE_CURRENT_BINARY_DIR}/dbbench")
target_link_libraries(database_bench PRIVATE database u3 ${FBCLIENT_LIBRARY}
  benchmark::benchmark benchmark::benchmark_main)

# Files stored in the database (50 MB each way) and lookup-cache hits of the
# data dictionary (see DbFiles_bench.cpp).
add_executable(dbfiles_bench ${CMAKE_CURRENT_LIST_DIR}/DbFiles_bench.cpp)
target_compile_definitions(dbfiles_bench PRIVATE
  KUVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  KUVO_BENCH_DIR="${CMAKE_CURRENT_BINARY_DIR}/dbfilesbench")
target_link_libraries(dbfiles_bench PRIVATE database session u3
  benchmark::benchmark benchmark::benchmark_main)
