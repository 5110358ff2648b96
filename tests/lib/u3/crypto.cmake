# Tests of SHA-1, PKCS#7 unpacking and check digits. They run the real
# sha1sum, openssl and python3 programs as peers.
target_sources(u3_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/CheckDigits_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Pkcs7_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Sha1_test.cpp
)
