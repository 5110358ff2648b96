#pragma once
// The guard at the session boundary: every operation a transport or a handler
// loop calls runs its body through GuardSession, which catches everything,
// writes one line to the extended log and answers the neutral result ("snil",
// the empty list, "Cancel", false ...) instead of raising.
#include <exception>
#include <string>
#include <string_view>

namespace kuvo {

// The message of the exception being handled; "Unknown exception" for one
// that is no std::exception. REQUIRES: called inside a catch block.
std::string CurrentExceptionMessage();

// Writes "Error in <operation> : <message>" to the extended log at level 1.
// Never throws.
void LogSessionError(std::string_view operation, std::string_view message);
// Writes a preformatted line to the extended log at level 1. Never throws.
void LogExtendedError(const std::string& line);

template <class Result, class Body>
Result GuardSession(std::string_view operation, Result neutral, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    LogSessionError(operation, CurrentExceptionMessage());
  }
  return neutral;
}

template <class Body>
void GuardSessionVoid(std::string_view operation, Body&& body) noexcept {
  try {
    body();
  } catch (...) {
    LogSessionError(operation, CurrentExceptionMessage());
  }
}

}  // namespace kuvo
