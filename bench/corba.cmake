# CORBA front end: ExecuteEvent round trips over IIOP on loopback, beside a
# bare omniORB servant. The program starts its two servers itself.
add_executable(corba_bench ${CMAKE_CURRENT_LIST_DIR}/Corba_bench.cpp)
target_link_libraries(corba_bench PRIVATE corba benchmark::benchmark)
