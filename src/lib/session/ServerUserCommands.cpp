// The command channel: the init string, the command results and the
// postponed command with its "wait" state.
#include "Base64.h"
#include "ServerApplication.h"
#include "ServerUser.h"
#include "SessionGuard.h"
#include "StrUtils.h"

namespace kuvo {

namespace {

// A value of the init string is one line: a line break inside a decoded value
// would otherwise start a parameter of the sender's choosing.
std::string OneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      out += ' ';
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string TServerUser::FormatResult(int32_t code, std::string_view key, std::string_view value) {
  return "resultcode=" + std::to_string(code) + "||" + std::string(key) + "=" + std::string(value);
}

std::string TServerUser::FormatMessageResult(int32_t code, std::string_view text) {
  return FormatResult(code, "message", text);
}

std::string TServerUser::ICommandGUIEngine(const std::string& engineName, const std::string& paramString,
                                           const std::string& idEngine, const std::string& command) {
  // Answered without the session lock: the postponed command may hold the
  // session for a long time.
  if (State() == kStateWait) return FormatMessageResult(0, kStateWait);
  std::scoped_lock guard(session_lock_);
  RefuseAfterTheStopsHandOver();
  // The state turns "wait" only under the session lock; look again now.
  if (State() == kStateWait) return FormatMessageResult(0, kStateWait);
  if (SameText(command, "InitStr")) {
    ApplyInitString(command, paramString);
    return "";
  }
  return OnCommand(engineName, paramString, idEngine, command);
}

void TServerUser::ApplyInitString(const std::string& command, const std::string& paramString) {
  if (WantsLog(kLogEvents))
    Log(kLogEvents, "CommandGUIEngine   " + CapClientText(command) + "\r\n\r\nInput parameters: \r\n" +
                        CapClientText(paramString), "");
  init_string_ = paramString;
  init_params_.SetText(ReplaceAll(paramString, "||", "\r\n"));
  int encoded = init_params_.IndexOfName("referencenumber_b64");
  if (encoded >= 0) {
    GuardSessionVoid("TServerUser.ICommandGUIEngine", [&] {
      std::string reference = OneLine(Base64ToString(init_params_.ValueFromIndex(encoded)));
      int plain = init_params_.IndexOfName("referencenumber");
      if (plain >= 0) {
        init_params_.SetStrings(plain, init_params_.Names(plain) + "=" + reference);
      } else {
        init_params_.Add("referencenumber=" + reference);
      }
    });
  }
  OnInitStr();
}

void TServerUser::OnInitStr() {
  int index = init_params_.IndexOfName("localid");
  if (index < 0) return;
  std::string localId = init_params_.ValueFromIndex(index);
  if (!localId.empty()) local_id_ = StrToInt(localId);
}

std::string TServerUser::OnCommand(const std::string& /*engineName*/, const std::string& /*paramString*/,
                                   const std::string& /*idEngine*/, const std::string& /*command*/) {
  return "";
}

// ---- postponed command ----------------------------------------------------------------------------

void TServerUser::SetPostponedCommand(TPostponedCommand command) {
  postponed_command_ = std::move(command);
  if (postponed_command_) SetState(std::string(kStateWait));
}

bool TServerUser::HasPostponedCommand() const {
  std::scoped_lock guard(session_lock_);
  return static_cast<bool>(postponed_command_);
}

bool TServerUser::RunPostponedCommand() {
  TPostponedCommand command;
  {
    std::scoped_lock guard(session_lock_);
    command = std::move(postponed_command_);
    postponed_command_ = nullptr;
  }
  if (!command) return false;
  std::string result;
  try {
    result = command(*this);
  } catch (...) {
    result = FormatMessageResult(0, CurrentExceptionMessage());
  }
  // The command is over, what it holds included; only now may other
  // operations run on the session again.
  command = nullptr;
  if (result == kStateWait) result.clear();
  SetState(std::move(result));
  return true;
}

}  // namespace kuvo
