#pragma once
// The bodies of the threads the program starts. An exception that leaves a
// thread's function ends the whole process (std::terminate), so every such
// function runs its work inside RunThreadBody, or catches everything itself.
#include <exception>
#include <string>

#include "ApplicationLogger.h"

namespace kuvo {

// Logs the exception being handled to the extended log at level 1, as
// "<where> Error: <message>". Never throws: a line that cannot be made (no
// memory) is lost. Call inside a catch block only.
inline void LogThreadFailure(const char* where) noexcept {
  try {
    std::string what = "unknown error";
    try {
      throw;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    ApplicationLogger().Log(kLogError, std::string(where) + " Error: " + what);
  } catch (...) {
  }
}

// Runs body; whatever it throws is logged (LogThreadFailure) and the thread's
// function returns.
template <class F>
void RunThreadBody(const char* where, F&& body) noexcept {
  try {
    body();
  } catch (...) {
    LogThreadFailure(where);
  }
}

}  // namespace kuvo
