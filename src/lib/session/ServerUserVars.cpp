// INPUT, OUTPUT and Cache accessors and the commands the framework queues.
#include <optional>

#include "ServerUser.h"
#include "SessionGuard.h"
#include "StrUtils.h"

namespace kuvo {

namespace {

// Wraps a name in double quotes for log lines, so Age becomes "Age".
std::string Quoted(std::string_view name) { return std::string("\"").append(name).append("\""); }

// Turns any exception from ToInteger into nullopt; callers then log a conversion error and use 0.
std::optional<int32_t> ToInt32(const Variant& value) {
  try {
    return value.ToInteger();
  } catch (...) {
    return std::nullopt;
  }
}

// The name is looked up first, so it never gets a second entry; an existing value is overwritten
// in place.
template <class TList>
void AddOrReplace(TList& list, std::string_view name, const Variant& value) {
  if (list.IndexOf(name) >= 0) {
    list.SetValue(name, value);
  } else {
    list.Add(std::string(name), value);
  }
}

}  // namespace

// Both helpers log at kLogError with an empty caption; the INPUT and Cache getters share them.
void TServerUser::LogInputMissing(std::string_view what, std::string_view name) {
  Log(kLogError, "", "Could not found " + std::string(what) + " " + Quoted(name));
}

void TServerUser::LogInputConvert(std::string_view what, std::string_view name, std::string_view type) {
  Log(kLogError, "", "Could not convert " + std::string(what) + " " + Quoted(name) + " into " + std::string(type));
}

// ---- INPUT --------------------------------------------------------------------------------------

Variant TServerUser::GetInput(std::string_view name) {
  // A missing name is logged and gives an empty Variant rather than an exception.
  int index = input_.IndexOf(name);
  if (index < 0) {
    LogInputMissing("INPUT parameter", name);
    return Variant();
  }
  return input_.Values(index);
}

std::string TServerUser::GetInputStr(std::string_view name) {
  int index = input_.IndexOf(name);
  // Text already stored at the index is returned directly, without converting it. Otherwise
  // GetInput logs a missing name, and a conversion that throws gives "" without logging a
  // conversion error.
  if (index >= 0) {
    if (std::optional<std::string_view> text = input_.TextAt(index)) return std::string(*text);
  }
  Variant value = GetInput(name);
  try {
    return value.ToText();
  } catch (...) {
    return "";
  }
}

// A value that does not convert is logged as a conversion error and yields 0.
int32_t TServerUser::GetInputInt(std::string_view name) {
  std::optional<int32_t> value = ToInt32(GetInput(name));
  if (!value) LogInputConvert("INPUT parameter", name, "integer");
  return value.value_or(0);
}

bool TServerUser::GetInputBool(std::string_view name) {
  Variant value = GetInput(name);
  try {
    std::string text = value.ToText();
    // Only "1" or "true" in any letter case gives true. Other text such as "yes" or "0" gives
    // false without a log entry; only a conversion that throws is logged.
    return text == "1" || UpperCase(text) == "TRUE";
  } catch (...) {
    LogInputConvert("INPUT parameter", name, "boolean");
    return false;
  }
}

void TServerUser::SetInput(std::string_view name, const Variant& value) { AddOrReplace(input_, name, value); }

// ---- Cache --------------------------------------------------------------------------------------

void TServerUser::SetCache(std::string_view name, const Variant& value) { AddOrReplace(cache_, name, value); }

// Cache values are read from the object held at the index, not from the list's Values. A missing
// name is logged and gives an empty Variant.
Variant TServerUser::GetCache(std::string_view name) {
  int index = cache_.IndexOf(name);
  if (index < 0) {
    LogInputMissing("Cache variable", name);
    return Variant();
  }
  return cache_.Objects(index).Value();
}

int32_t TServerUser::GetCacheInt(std::string_view name) {
  std::optional<int32_t> value = ToInt32(GetCache(name));
  if (!value) LogInputConvert("Cache variable", name, "integer");
  return value.value_or(0);
}

bool TServerUser::GetCacheBool(std::string_view name) {
  // Uses the Variant's own boolean conversion, not the "1"/"TRUE" text rule of GetInputBool. A
  // failed conversion is logged and gives false.
  std::optional<bool> value = GetCache(name).TryToBoolean();
  if (!value) LogInputConvert("Cache variable", name, "boolean");
  return value.value_or(false);
}

// ---- commands queued by the framework ----------------------------------------------------------------

void TServerUser::GetFileListSize(const TStringList& files, const std::string& callbackEvent) {
  // An empty list queues nothing, so the callback event is never raised for it.
  if (files.Count() == 0) return;
  SetOutput("Client._GetFileListSize", Variant::Array({Variant(files.Text()), Variant(callbackEvent)}));
}

void TServerUser::ShowMessage(const std::string& messageId, std::string title, std::string text,
                              const std::string& defaultButton, std::string buttons,
                              const std::string& callbackEvent, uint8_t flags) {
  std::string checkText;  // a plain message box has none; the default takes its place
  // Clearing bit 0x04 keeps the empty check text from being looked up; for example, flags 0x07
  // become 0x03. Buttons are still translated.
  TranslateMessageTexts(messageId, title, text, checkText, buttons, static_cast<uint8_t>(flags & ~0x04));
  SetOutput("Client._ShowMessage",
            Variant::Array({Variant(std::move(title)), Variant(std::move(text)), Variant(defaultButton),
                            Variant(std::move(buttons)), Variant(callbackEvent)}));
}

// TranslateMessageTexts and ShowMessageCheck live in ServerUserTranslate.cpp.

int ValidationLevelToHoxCode(int level) {
  // Levels 0, 1 and 2 map to 3, 2 and 1 in reverse order; any other level, negative ones included,
  // gives -1.
  switch (level) {
    case 0: return 3;
    case 1: return 2;
    case 2: return 1;
    default: return -1;
  }
}

}  // namespace kuvo
