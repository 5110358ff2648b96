#pragma once
// Strict readers of a running event's INPUT values for handlers that must
// tell a bad value from a real one. The framework's GetInputInt reads a
// missing or non-numeric value as 0, which is a valid row or column; these
// give no value instead, after the session's log line for the fault.
//
// REQUIRES: the session lock held (inside an event).
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

namespace kuvo {

class TServerUser;

// The value as a 32-bit integer; none when it is missing or no integer.
std::optional<int32_t> InputInteger(TServerUser& session, std::string_view name);
// True for "1" or "TRUE" and false for "0" or "FALSE" (any letter case);
// none for a missing value or any other text.
std::optional<bool> InputBoolean(TServerUser& session, std::string_view name);
// Whether every name has a value; the missing ones are logged.
bool InputHasAll(TServerUser& session, std::initializer_list<std::string_view> names);

}  // namespace kuvo
