#pragma once
// Bytes of a CORBA client's request, for tests that hold the server's
// connections with requests that never end.
#include <string>

namespace kuvo::test {

// The start of a GIOP 1.2 request whose object key is almost a megabyte
// long: what follows it is read as the key, for as long as it comes.
inline std::string EndlessGiopRequest() {
  const unsigned char bytes[] = {'G', 'I', 'O', 'P', 1, 2, 0, 0, 0x00, 0x0F, 0x00, 0x00,  // header, 983040 bytes
                                 0, 0, 0, 1, 3, 0, 0, 0,                                  // id, flags, reserved
                                 0, 0, 0, 0,                                              // KeyAddr, padding
                                 0x00, 0x0D, 0x00, 0x00};                                 // key length
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

}  // namespace kuvo::test
