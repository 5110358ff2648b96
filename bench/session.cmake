# Session framework: events per second through IExecuteEvent.
add_executable(session_bench ${CMAKE_CURRENT_LIST_DIR}/Session_bench.cpp)
target_link_libraries(session_bench PRIVATE session benchmark::benchmark benchmark::benchmark_main)
