// A minimal multi-threaded gSOAP server with the ExecuteEvent operation (a
// no-op answering the fixed empty reply), as gSOAP's manual shows it: one
// thread per connection, keep-alive. Built and run by bench/soap_load.sh.
// usage: Soap_gsoap_server PORT
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "soapH.h"
#include "IIeQor3Service.nsmap"

int main(int argc, char** argv) {
  int port = argc > 1 ? std::atoi(argv[1]) : 8080;
  struct soap soap;
  soap_init2(&soap, SOAP_IO_KEEPALIVE, SOAP_IO_KEEPALIVE);
  soap.bind_flags = SO_REUSEADDR;
  if (!soap_valid_socket(soap_bind(&soap, "127.0.0.1", port, 1024))) {
    soap_print_fault(&soap, stderr);
    return 1;
  }
  std::printf("gSOAP listening on %d\n", port);
  std::fflush(stdout);
  for (;;) {
    if (!soap_valid_socket(soap_accept(&soap))) continue;
    struct soap* copy = soap_copy(&soap);
    if (!copy) continue;
    std::thread([copy] {
      soap_serve(copy);
      soap_destroy(copy);
      soap_end(copy);
      soap_free(copy);
    }).detach();
  }
}

int ns__ExecuteEvent(struct soap*, char* serverUserID, char* requestID, char*, char*, char*, char*, char*,
                     struct ns__ExecuteEventResponse* out) {
  out->ServerUserID = serverUserID;
  out->RequestID = requestID;
  out->return_ = const_cast<char*>("{\r\n;\r\n}\r\n");
  return SOAP_OK;
}
