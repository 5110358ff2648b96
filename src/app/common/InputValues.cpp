/*
 * Each reader first looks the name up in the event's input list. When the value is missing or
 * unusable it produces the session's log line, either through the framework reader whose result it
 * discards or directly, and then returns no value.
 */
#include "InputValues.h"

#include "ApplicationLogger.h"
#include "ServerUser.h"
#include "StrUtils.h"

namespace kuvo {

std::optional<int32_t> InputInteger(TServerUser& session, std::string_view name) {
  if (session.Input().IndexOf(name) < 0) {
    session.GetInput(name);  // logs the missing name
    return std::nullopt;
  }
  std::optional<int32_t> value = session.GetInput(name).TryToInteger();
  // Conversion is tried once on the raw value, and the lenient reader runs only when that fails.
  if (!value) session.GetInputInt(name);  // logs the failed conversion
  return value;
}

std::optional<bool> InputBoolean(TServerUser& session, std::string_view name) {
  if (session.Input().IndexOf(name) < 0) {
    session.GetInput(name);
    return std::nullopt;
  }
  std::string text = session.GetInputStr(name);
  // Only these four texts count, so "yes", "2" or an empty value give none.
  if (text == "1" || SameText(text, "TRUE")) return true;
  if (text == "0" || SameText(text, "FALSE")) return false;
  session.Log(kLogError, "", "Could not convert INPUT parameter \"" + std::string(name) + "\" into boolean");
  return std::nullopt;
}

bool InputHasAll(TServerUser& session, std::initializer_list<std::string_view> names) {
  // The loop keeps going after the first gap, so every missing name is logged and not only the
  // first.
  bool all = true;
  for (std::string_view name : names) {
    if (session.Input().IndexOf(name) >= 0) continue;
    session.GetInput(name);
    all = false;
  }
  return all;
}

}  // namespace kuvo
