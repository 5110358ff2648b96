# Session framework: events per second through IExecuteEvent.
add_executable(session_bench ${CMAKE_CURRENT_LIST_DIR}/Session_bench.cpp)
target_link_libraries(session_bench PRIVATE session benchmark::benchmark benchmark::benchmark_main)
# Translation: DictionaryWord and TranslateByKey look-ups per second.
add_executable(translation_bench ${CMAKE_CURRENT_LIST_DIR}/Translation_bench.cpp)
target_link_libraries(translation_bench PRIVATE session benchmark::benchmark benchmark::benchmark_main)
# File transfer: chunked download MB/s with Base64; cached form fetches per second.
add_executable(transfer_bench ${CMAKE_CURRENT_LIST_DIR}/Transfer_bench.cpp)
target_link_libraries(transfer_bench PRIVATE session benchmark::benchmark benchmark::benchmark_main)
