#pragma once
// What the files of TSoapHttpConnection share: the guard of its handlers and
// the non-blocking send. Not for other units.
#include <cstddef>
#include <exception>
#include <new>
#include <string>
#include <string_view>

#include "ApplicationLogger.h"
#include "SoapHttpConnection.h"
#include "SoapLog.h"

namespace kuvo {
namespace connection_internal {

// Sends what the socket takes now of head and then body, without waiting.
// Returns the bytes sent; err is 0 when all went, else the error that
// stopped the send (EAGAIN when the socket buffer is full).
size_t SendNow(int fd, std::string_view head, std::string_view body, int& err);
size_t SendNow(int fd, std::string_view data, int& err);

}  // namespace connection_internal

using connection_internal::SendNow;

// Every handler of the network thread runs in here, and so does a worker's
// follow-up of its reply: whatever it throws (std::bad_alloc included) closes
// this connection and nothing else.
template <class F>
void TSoapHttpConnection::Guarded(const char* where, F&& f) {
  std::scoped_lock guard(lock_);
  try {
    f();
  } catch (const std::bad_alloc&) {
    OnOutOfMemory(where);
  } catch (const std::exception& e) {
    SoapLog(kLogError, std::string("TSoapHttpConnection.") + where + " Error: " + e.what());
    CloseLocked();
  } catch (...) {
    SoapLog(kLogError, std::string("TSoapHttpConnection.") + where + " Error: unknown error");
    CloseLocked();
  }
}

}  // namespace kuvo
