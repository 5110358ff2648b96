// Running an event: parsing INPUT, dispatching, writing the reply, the fixed
// client events, login, logout and message routing.
#include <algorithm>
#include <array>
#include <mutex>
#include <stdexcept>

#include "Errors.h"
#include "LanguageTable.h"
#include "LocalAddress.h"
#include "ProcessUtils.h"
#include "ServerApplication.h"
#include "ServerUser.h"
#include "SessionGuard.h"
#include "SessionSettings.h"
#include "Settings.h"
#include "StrUtils.h"

namespace kuvo {

namespace {

// The order is part of the protocol: RunFixedClientEvent maps each position to its handler (0
// init, 5 Hox command), and DispatchEvent lets only positions 0 and 5 run before login, so
// reordering this table changes both.
constexpr std::array<std::string_view, 7> kFixedClientEvents = {
    "Client.OnClientInit", "Client.OnClientDone", "Client.OnMessage", "Client.OnDictionaryWord",
    "Client.OnHelp",       "Client.OnHoxCommand", "Client.OnClientIdle",
};

// Matches with SameText against the fixed names and returns the first position that matches, or -1
// when the name is not a fixed client event.
int FixedClientEventIndex(std::string_view name) {
  for (size_t i = 0; i < kFixedClientEvents.size(); ++i) {
    if (SameText(name, kFixedClientEvents[i])) return static_cast<int>(i);
  }
  return -1;
}

// Integers go out as 32-bit values: an unsigned 32-bit value above 2^31 - 1
// as its two's complement, like the other 32-bit kinds.
std::string IntegerText(const Variant& value) {
  // A varLongWord keeps its bits and is read as signed: 4294967295 goes out as "-1" and 2147483648
  // as "-2147483648", while 7 stays "7".
  if (value.VarType() == TVarType::varLongWord)
    return std::to_string(static_cast<int32_t>(static_cast<uint32_t>(value.IntegerValue())));
  return std::to_string(value.ToInteger());
}

// A varSingle counts as integer-like here, so it goes out through IntegerText and ToInteger rather
// than as text.
bool IsIntegerLike(const Variant& value) {
  return value.IsInteger() || value.VarType() == TVarType::varSingle;
}

// Same choices as OutputValueText but without the array case, so an array nested inside an array
// falls through to ToText.
std::string ArrayElementText(const Variant& element) {
  if (IsIntegerLike(element)) return IntegerText(element);
  if (element.IsText()) return element.TextValue();
  if (element.VarType() == TVarType::varBoolean) return element.BooleanValue() ? "1" : "0";
  return element.ToText();
}

constexpr std::string_view kCrLf = "\r\n";

}  // namespace

// Kinds are tried in a fixed order: integer-like, text, boolean as "1" or "0", array, then ToText.
// An array [5, "ab", true] becomes "5<|>ab<|>1", and an empty array becomes "".
std::string OutputValueText(const Variant& value) {
  if (IsIntegerLike(value)) return IntegerText(value);
  if (value.IsText()) return value.TextValue();
  if (value.VarType() == TVarType::varBoolean) return value.BooleanValue() ? "1" : "0";
  if (value.IsArray()) {
    std::string joined;
    bool first = true;
    for (const Variant& element : value.ArrayElements()) {
      if (!first) joined += "<|>";
      first = false;
      joined += ArrayElementText(element);
    }
    return joined;
  }
  return value.ToText();
}

// ---- running an event ---------------------------------------------------------------------------

std::string TServerUser::IExecuteEvent(std::string_view /*senderClass*/, std::string_view /*senderName*/,
                                       std::string_view /*senderType*/, const std::string& eventName,
                                       const std::string& eventValues) {
  // Without an application the event is not checked or run and the reply is empty.
  if (!ServerApplication()) return "";
  // Runs before the session lock is taken, so an oversized input is refused with EEventInputLimit
  // without waiting on a busy session and without being parsed.
  CheckEventInput(eventName, eventValues);
  std::string result;
  // Other sessions the event referred to are released after the session
  // lock: their destructors must not run under it.
  std::vector<std::shared_ptr<TServerUser>> released;
  {
    std::scoped_lock guard(session_lock_);
    RefuseAfterTheStopsHandOver();
    result = ExecuteEventLocked(eventName, eventValues);
    // The sessions queued during the event move into `released`, which is declared outside this
    // block; they are destroyed when the function returns, after the lock is already gone.
    released.swap(release_after_unlock_);
  }
  return result;
}

// The caller holds session_lock_; every path yields a reply text, with kFixedEmptyReply standing
// in for an empty name, a waiting session or a null reply.
std::string TServerUser::ExecuteEventLocked(const std::string& eventName, const std::string& eventValues) {
  // A postponed command works on the session without its lock: no event may
  // run beside it.
  if (State() == kStateWait) return std::string(kFixedEmptyReply);
  ProcessPendingMessages();
  if (WantsLog(kLogEvents))
    Log(kLogEvents, "Executed procedure " + CapClientText(eventName),
        "Input parameters \r\n" + CapClientText(eventValues));
  std::string result;
  // An empty event name is neither parsed nor dispatched.
  if (eventName.empty()) {
    result = kFixedEmptyReply;
  } else {
    // A null stream is the fallback handed to GuardSession, and ExecuteEventText returns null on a
    // parse failure, a refusal or an unwritable reply; each of these ends as kFixedEmptyReply.
    std::unique_ptr<TMemoryTextStream> reply = GuardSession(
        "TServerUser.IExecuteEvent", std::unique_ptr<TMemoryTextStream>(),
        [&] { return ExecuteEventText(eventName, eventValues); });
    result = reply ? reply->Text() : std::string(kFixedEmptyReply);
  }
  // INPUT belongs to its event: the reply no longer needs it, and kept until
  // the next event it would hold a large event's memory while the session
  // idles.
  input_.Clear();
  if (WantsLog(kLogEvents)) Log(kLogEvents, "", "Output parameters \r\n" + CapClientText(result));
  return result;
}

namespace {

// Lines of a text as TMemoryTextStream::SetText splits it.
size_t CountLines(std::string_view text) {
  // A CRLF pair counts as one break, and a last line without a break still counts: "{\r\n;\r\n}"
  // gives 3, "a\n\n" gives 2, and "" gives 0.
  size_t lines = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      ++lines;
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    }
  }
  if (!text.empty() && text.back() != '\n' && text.back() != '\r') ++lines;
  return lines;
}

// The lines of an event text one after the other, without copying the text;
// reading past the last line fails like the stream does.
class TLineCursor {
 public:
  // Only a view is kept: the text must outlive the cursor.
  explicit TLineCursor(std::string_view text) : text_(text) {}
  // CR, LF and CRLF each end a line. Once pos_ has reached the end, a further call throws
  // EListError carrying index_, the number of lines already read, so a text that ends in a break
  // has no empty line after it.
  std::string_view Next() {
    if (pos_ >= text_.size())
      throw EListError("List index out of bounds (" + std::to_string(index_) + ")");
    size_t end = pos_;
    while (end < text_.size() && text_[end] != '\r' && text_[end] != '\n') ++end;
    std::string_view line = text_.substr(pos_, end - pos_);
    pos_ = end + 1;
    if (end < text_.size() && text_[end] == '\r' && pos_ < text_.size() && text_[pos_] == '\n') ++pos_;
    ++index_;
    return line;
  }
  // Reads from a copy, so the position stays where it is; at the end it throws just as Next does.
  std::string_view Peek() const {
    TLineCursor copy = *this;
    return copy.Next();
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
  int64_t index_ = 0;
};

// Strips every byte up to and including the space, control characters among them, from both ends.
std::string_view TrimmedLine(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

// An event text as a log quotes it: cut to the client-text cap, ending with
// a line break.
std::string StreamDump(std::string_view text) {
  std::string dump = CapClientText(text);
  if (dump.empty() || (dump.back() != '\n' && dump.back() != '\r')) dump += "\r\n";
  return dump;
}

// The line "snil" stands for an empty value; any other line goes through DecodeLineBreaks.
std::string DecodedValue(std::string_view line) {
  if (line == "snil") return std::string();
  return DecodeLineBreaks(line);
}

}  // namespace

// Both limits are read once from atomics. The byte limit is checked first, and lines are only
// counted when the size passes, so an oversized text is never scanned.
void TServerUser::CheckEventInput(const std::string& eventName, std::string_view text) {
  const int64_t maxBytes = event_input_max_bytes_.load();
  const int maxEntries = event_input_max_entries_.load();
  std::string what;
  if (static_cast<int64_t>(text.size()) > maxBytes) {
    what = std::to_string(text.size()) + " bytes, beyond the limit of " + std::to_string(maxBytes);
  } else {
    // Each entry takes three lines (name, value, ";") inside "{", ";" and "}".
    const size_t lines = CountLines(text);
    // With a 6-line text ("{", ";", name, value, ";", "}") the count is (6 - 3) / 3 = 1 entry; 3
    // lines or fewer count as 0.
    const size_t entries = lines > 3 ? (lines - 3) / 3 : 0;
    if (entries > static_cast<size_t>(maxEntries))
      what = std::to_string(entries) + " entries, beyond the limit of " + std::to_string(maxEntries);
  }
  if (what.empty()) return;
  const std::string message = "Event " + CapClientText(eventName, 256) + " refused: its input has " + what;
  LogExtendedError("An error occured in TServerUser.IExecuteEvent. Message: " + message);
  Log(kLogError, "", message);
  // The refusal is written to both logs before it is thrown to IExecuteEvent's caller.
  throw EEventInputLimit(message);
}

std::unique_ptr<TMemoryTextStream> TServerUser::ExecuteEvent(const std::string& name,
                                                            TMemoryTextStream& stream) {
  auto logFailure = [&] {
    LogExtendedError("An error occured in TServerUser.ExecuteEvent (event: " + CapClientText(name) +
                     "). Message: " + CurrentExceptionMessage());
  };
  // Reset here so that a refusal left over from an earlier event cannot suppress this reply.
  refuse_reply_ = false;
  try {
    input_.Clear();
    // An empty stream leaves INPUT empty and the event still runs.
    if (!stream.Lines().empty()) ParsingStream(stream);
  } catch (...) {
    logFailure();
    return nullptr;
  }
  return RunParsedEvent(name);
}

std::unique_ptr<TMemoryTextStream> TServerUser::ExecuteEventText(const std::string& name,
                                                                std::string_view text) {
  refuse_reply_ = false;
  try {
    input_.Clear();
    if (!text.empty()) ParsingText(text);
  } catch (...) {
    // The entries read before the failure are dropped, and no event runs.
    input_.Clear();
    LogExtendedError("An error occured in TServerUser.ExecuteEvent (event: " + CapClientText(name) +
                     "). Message: " + CurrentExceptionMessage());
    return nullptr;
  }
  return RunParsedEvent(name);
}

// A failure inside the handler is logged and swallowed: the reply is still built from whatever
// OUTPUT holds.
std::unique_ptr<TMemoryTextStream> TServerUser::RunParsedEvent(const std::string& name) {
  auto logFailure = [&] {
    LogExtendedError("An error occured in TServerUser.ExecuteEvent (event: " + CapClientText(name) +
                     "). Message: " + CurrentExceptionMessage());
  };
  try {
    DispatchEvent(name);
  } catch (...) {
    // The entries queued before the failure still go out.
    LogExtendedError("An error occured in TServerUser.ExecuteEvent (ExecuteProcedure(" + CapClientText(name) +
                     ")). Message: " + CurrentExceptionMessage());
  }
  // A refused reply yields null, and OUTPUT is not cleared on this path.
  if (refuse_reply_) {
    refuse_reply_ = false;
    return nullptr;
  }
  std::unique_ptr<TMemoryTextStream> result;
  try {
    result = StoreOutputList();
    // When accumulation is on, this reply's lines are appended to pending_output_ and that whole
    // stream is returned; with no pending stream, the reply alone goes out. Either way the flag
    // lasts for a single reply.
    if (accumulate_output_) {
      if (pending_output_) {
        auto& lines = pending_output_->Lines();
        for (auto& line : result->Lines()) lines.push_back(std::move(line));
        result = std::move(pending_output_);
      }
      accumulate_output_ = false;
    }
  } catch (...) {
    logFailure();
    // A reply that cannot be written yields null, after the entries that caused it are removed.
    DropUnwritableOutput();
    return nullptr;
  }
  output_.Clear();
  return result;
}

void TServerUser::DropUnwritableOutput() {
  // The other entries stay for the next reply; an entry that cannot be
  // written would fail every later reply of the session, so it goes.
  for (int i = output_.Count() - 1; i >= 0; --i) {
    try {
      OutputValueText(output_.Objects(i).Value());
    } catch (...) {
      LogExtendedError("An error occured in TServerUser.ExecuteEvent. Message: OUTPUT entry \"" +
                       output_.Names(i) + "\" dropped: " + CurrentExceptionMessage());
      output_.Delete(i);
    }
  }
}

// Layout: "{", a skipped line, then name, value and a skipped separator for each entry until
// IsEnd, then ReadEnd. Any failure is logged with a dump of the text and rethrown as EKuvoError
// with the same message.
void TServerUser::ParsingStream(TMemoryTextStream& stream) {
  try {
    stream.Seek(0, 0);
    stream.ReadBegin();
    stream.ReadString();
    while (!stream.IsEnd()) {
      std::string name = stream.ReadString();
      for (char& c : name) {
        // Only ASCII a to z are upper-cased; other bytes stay as they are.
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
      }
      input_.AddText(name, stream.ReadString());
      stream.ReadString();
    }
    stream.ReadEnd();
  } catch (...) {
    std::string message = CurrentExceptionMessage();
    LogExtendedError("An error occured in TServerUser.ParsingStream. Message: " + message +
                     std::string(kCrLf) + "-stream-begin-" + std::string(kCrLf) +
                     StreamDump(stream.Text()) + "-stream-end-" + std::string(kCrLf));
    throw EKuvoError(message);
  }
}

// ParsingStream's reading, straight from the text: no list of lines, and
// INPUT takes only the room its entries need.
void TServerUser::ParsingText(std::string_view text) {
  try {
    const size_t lines = CountLines(text);
    // Every line but the last ends with a line break that INPUT does not
    // keep: the text less a byte a line bounds its names and values.
    input_.Reserve(lines > 3 ? (lines - 3) / 3 : 0, text.size() - std::min(text.size(), lines > 0 ? lines - 1 : 0));
    TLineCursor cursor(text);
    // The two opening lines are skipped without checking their content.
    cursor.Next();  // "{"
    cursor.Next();  // ";"
    // The loop stops at a line that trims to "}". A text that ends before one makes Peek throw,
    // which lands in the catch below.
    while (TrimmedLine(cursor.Peek()) != "}") {
      // Names also go through DecodedValue, so a name line "snil" becomes an empty name before it
      // is upper-cased.
      std::string name = DecodedValue(cursor.Next());
      for (char& c : name) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
      }
      input_.AddText(name, DecodedValue(cursor.Next()));
      cursor.Next();  // ";"
    }
    // Returns whatever reserved room the entries did not use.
    input_.ShrinkToFit();
  } catch (...) {
    std::string message = CurrentExceptionMessage();
    LogExtendedError("An error occured in TServerUser.ParsingStream. Message: " + message +
                     std::string(kCrLf) + "-stream-begin-" + std::string(kCrLf) +
                     StreamDump(text) + "-stream-end-" + std::string(kCrLf));
    throw EKuvoError(message);
  }
}

// Mirrors the input layout: "{", ";", then name, value and ";" for each entry, then "}". With 2
// entries that is 2 * 3 + 3 = 9 lines, the number reserved.
std::unique_ptr<TMemoryTextStream> TServerUser::StoreOutputList() {
  auto stream = std::make_unique<TMemoryTextStream>();
  try {
    stream->Lines().reserve(static_cast<size_t>(output_.Count()) * 3 + 3);
    stream->WriteString("{");
    stream->WriteString(";");
    for (int i = 0; i < output_.Count(); ++i) {
      stream->WriteString(output_.Names(i));
      stream->WriteOwnedString(OutputValueText(output_.Objects(i).Value()));
      stream->WriteString(";");
    }
    stream->WriteString("}");
  } catch (...) {
    std::string message = CurrentExceptionMessage();
    std::string names;
    for (int i = 0; i < output_.Count(); ++i) names += output_.Names(i) + std::string(kCrLf);
    LogExtendedError("An error occured in TServerUser.StoreOutputList. Message: " + message +
                     std::string(kCrLf) + "-stream-begin-" + std::string(kCrLf) + stream->Text() +
                     "-stream-end-" + std::string(kCrLf) + std::string(kCrLf) + "-outputlist-begin-" +
                     std::string(kCrLf) + names + "-outputlist-end-");
    throw EKuvoError(message);
  }
  return stream;
}

// ---- dispatching --------------------------------------------------------------------------------

void TServerUser::DispatchEvent(const std::string& name) {
  // Recorded even when the event is then skipped for want of a login.
  last_event_ = name;
  // Before login, only the exact names at positions 0 and 5 get through; any other event returns
  // with nothing run.
  if (!logged_in_.load() && name != kFixedClientEvents[0] && name != kFixedClientEvents[5]) return;
  int fixed = FixedClientEventIndex(name);
  if (fixed >= 0) {
    RunFixedClientEvent(fixed);
    return;
  }
  // Lookup order: fixed events, then the "DLS_" prefix, then the session's handlers, then the
  // application's form handlers; the first match wins.
  if (name.size() >= 4 && SameText(std::string_view(name).substr(0, 4), "DLS_")) {
    RouteGridEvent(name);
    return;
  }
  if (const TEventHandler* handler = handlers_.Find(name)) {
    // A copy: the handler may change the session's table while it runs.
    TEventHandler run = *handler;
    // The copy keeps the callable alive even if the handler removes or replaces its own table
    // entry.
    run(*this);
    return;
  }
  if (TServerApplication* app = ServerApplication()) {
    if (const TEventHandler* handler = app->FindFormHandler(name)) (*handler)(*this);
  }
}

void TServerUser::RunFixedClientEvent(int index) {
  switch (index) {
    case 0: RunClientInit(); break;
    case 1: OnClientDone(); break;
    case 2: RouteClientMessage(); break;
    case 3: OnDictionaryWord(); break;
    case 4: OnHelp(); break;
    case 5: RunHoxCommand(); break;
    case 6: OnClientIdle(); break;
    default: break;
  }
}

void TServerUser::RouteGridEvent(const std::string& name) {
  auto [listName, event] = SplitGridEventName(name);
  // A list name that is not registered is ignored.
  if (IDataListServer* list = data_lists_.Find(listName)) list->HandleGridEvent(event);
}

// ---- login and logout ---------------------------------------------------------------------------

void TServerUser::RunClientInit() {
  // A client that reported no address takes the transport's peer address.
  if (ClientAddress().empty()) SetClientAddress(PeerAddress());
  // The address a client reports about itself is not trusted: only the
  // transport's peer address decides whether the client is local.
  static constexpr const char* kMissing = "\x01";
  std::string configured = ReadIniString(GetAppConfFile(), ini::kGeneral, ini::kIPAddress, kMissing);
  if (configured == kMissing) configured = LocalHostAddress();
  bool localOnly = SameText(configured, "127.0.0.1") || SameText(configured, "localhost");
  // A refused client only gets the warning, in the language its INPUT names; OnClientInit does not
  // run, so this event does not log the session in.
  if (localOnly && !IsLocalAddress(ClientAddress())) {
    SetLanguage(static_cast<uint8_t>(LanguageIdByCode(GetInputStr("Language"), kLangEnglish)));
    ShowMessage("TServerUser.OnClientInit.LocalInstallation", "Warning",
                "It is impossible to connect to the eQor3 server! Please check your settings.", "0",
                "&Ok", "", 0x03);
    return;
  }
  OnClientInit();
}

// The line goes to the application's start log, when there is an application, and to the session's
// error log.
void TServerUser::LogLogin(const std::string& text) {
  if (TServerApplication* app = ServerApplication()) app->Log(kLogStart, text);
  Log(kLogError, "", text);
}

void TServerUser::OnClientInit() {
  logged_in_.store(true);
  std::string user = GetInputStr("WinUserName");
  std::string domain = GetInputStr("WinDomainName");
  {
    // The names are read from INPUT before the lock, so identity_lock_ covers only the two moves.
    std::scoped_lock guard(identity_lock_);
    win_user_name_ = std::move(user);
    win_domain_ = std::move(domain);
  }
  LogLogin("UID = " + uid_ + " Logged in \r\n\r\nUser Information: \r\n" + UserInfo() + "\r\n");
}

bool TServerUser::BackOfficeAllowed() {
  TSessionSettings settings = ReadSessionSettings();
  std::string peer = PeerAddress();
  std::string reason;
  // The back office needs HoxMode on, and also either BackOfficeRemote or a local peer address;
  // each refusal logs its reason.
  if (!settings.hox_mode) {
    reason = "the back office is not enabled ([Hox] HoxMode is 0)";
  } else if (!settings.back_office_remote && !IsLocalAddress(peer)) {
    reason = "the peer is not local ([General] BackOfficeRemote is not 1)";
  } else {
    return true;
  }
  std::string line = "Client.OnHoxCommand refused for peer \"" + peer + "\": " + reason;
  Log(kLogError, line, "");
  return false;
}

void TServerUser::RunHoxCommand() {
  if (!BackOfficeAllowed()) {
    OnHoxRefused();
    return;
  }
  OnHoxCommand();
}

// Setting the flag lets the session's later events pass DispatchEvent's login check.
void TServerUser::OnHoxCommand() { logged_in_.store(true); }

// RunParsedEvent turns this flag into a null reply, so the client gets kFixedEmptyReply.
void TServerUser::OnHoxRefused() { refuse_reply_ = true; }

void TServerUser::OnClientDone() {
  logged_out_.store(true);
  LogLogin("UID = " + uid_ + " Logged out");
}

// Returns false while a postponed command runs, after asking for destruction later; returns true
// otherwise, even when the logout throws, since that failure is only logged.
bool TServerUser::FinishSession() {
  try {
    if (State() == kStateWait) {
      SetDestroyRequested(true);
      return false;
    }
    std::scoped_lock guard(session_lock_);
    // The postponed command may have been scheduled meanwhile.
    if (State() == kStateWait) {
      SetDestroyRequested(true);
      return false;
    }
    // Skipped when the client already logged out, so the logout line is written once.
    if (!LoggedOut()) OnClientDone();
  } catch (...) {
    LogSessionError("TServerUser.FinishSession", CurrentExceptionMessage());
  }
  return true;
}

void TServerUser::HandOverLogoutWrites() {
  try {
    // Checked before and again under the lock, since the state can turn to "wait" meanwhile. While
    // the session waits nothing happens and stop_handed_ stays false.
    if (stop_handed_ || State() == kStateWait) return;
    std::scoped_lock guard(session_lock_);
    if (stop_handed_ || State() == kStateWait) return;
    if (!LoggedOut()) OnHandOverLogoutWrites();
    // From here on RefuseAfterTheStopsHandOver throws for every later event and command.
    stop_handed_ = true;
  } catch (...) {
    LogSessionError("TServerUser.HandOverLogoutWrites", CurrentExceptionMessage());
  }
}

// Never blocks: it returns false when the session waits or another thread holds the lock, and true
// once the hand-over is done, now or earlier.
bool TServerUser::HandOverLogoutWritesIfIdle() {
  try {
    if (stop_handed_) return true;
    if (State() == kStateWait) return false;
    std::unique_lock guard(session_lock_, std::try_to_lock);
    if (!guard.owns_lock() || State() == kStateWait) return false;
    if (!stop_handed_ && !LoggedOut()) OnHandOverLogoutWrites();
    stop_handed_ = true;
    return true;
  } catch (...) {
    LogSessionError("TServerUser.HandOverLogoutWritesIfIdle", CurrentExceptionMessage());
    return false;
  }
}

void TServerUser::RefuseAfterTheStopsHandOver() const {
  // Called under the session lock by IExecuteEvent and ICommandGUIEngine, so the exception ends
  // the call before any work is done.
  if (stop_handed_) throw std::runtime_error(kRefusedAtTheStop);
}

void TServerUser::OnDictionaryWord() {
  SetOutputStr("LangText", DictionaryWord(GetInputStr("Unilang"), GetInputStr("Unitext")));
}

// ---- client messages ----------------------------------------------------------------------------

void TServerUser::OnMessage(const std::string& /*nameEngine*/, const std::string& /*uid*/, int32_t /*localId*/,
                            const std::string& /*mid*/, const std::string& /*mstring*/,
                            const std::string& /*mtype*/) {}

void TServerUser::RouteClientMessage() {
  std::string nameEngine = GetInputStr("NameEngine");
  std::string uid = GetInputStr("UID");
  std::string mid = GetInputStr("MID");
  std::string mstring = GetInputStr("MString");
  std::string mtype = GetInputStr("MType");
  int32_t localId = GetInputInt("LocalID");
  int type = 3;
  // A blank MType counts as 3, and one that StrToInt rejects is logged and also counts as 3;
  // OnMessage still receives the original text.
  if (!Trim(mtype).empty()) {
    try {
      type = StrToInt(mtype);
    } catch (...) {
      LogSessionError("InternalOnMessage", CurrentExceptionMessage());
      type = 3;
    }
  }
  // Types up to 3 stay in this session, and so does any type when there is no application; higher
  // types go to each session in the application's user table.
  if (type <= 3) {
    OnMessage(nameEngine, uid, localId, mid, mstring, mtype);
    return;
  }
  TServerApplication* app = ServerApplication();
  if (!app) {
    OnMessage(nameEngine, uid, localId, mid, mstring, mtype);
    return;
  }
  // A snapshot of the user table: sessions that end meanwhile stay alive
  // until the walk is over, and are released after the session lock.
  std::vector<std::shared_ptr<TServerUser>> users = app->Users();
  for (const auto& user : users) {
    GuardSessionVoid("UsersOnMessage", [&] { user->OnMessage(nameEngine, uid, localId, mid, mstring, mtype); });
  }
  // The snapshot's references move to release_after_unlock_, which IExecuteEvent empties and
  // destroys only after it drops the session lock.
  for (auto& user : users) release_after_unlock_.push_back(std::move(user));
}

}  // namespace kuvo
