# Base64 against OpenSSL's EVP_EncodeBlock/EVP_DecodeBlock on the same data,
# and the component-stream codec. OpenSSL serves only as the yardstick here.
find_package(OpenSSL REQUIRED)
add_executable(codec_bench ${CMAKE_CURRENT_LIST_DIR}/Codec_bench.cpp)
target_link_libraries(codec_bench PRIVATE u3 OpenSSL::Crypto
  benchmark::benchmark benchmark::benchmark_main)
