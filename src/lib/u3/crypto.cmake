# SHA-1, PKCS#7 unpacking and registration-number check digits.
find_package(OpenSSL REQUIRED)
target_sources(u3 PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/CheckDigits.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Pkcs7.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Sha1.cpp
)
target_link_libraries(u3 PRIVATE OpenSSL::Crypto)
