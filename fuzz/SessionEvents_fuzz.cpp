// Sequences of client events through one or two in-process sessions of the
// sample home (the editor's application object, config/ of the source tree)
// on an embedded database: the input is a script, one step per line, that
// logs in with chosen launch parameters, initialises, sends events from the
// registered handler tables with chosen values, answers the boxes and
// callbacks the last reply asked for, replays earlier events, and ends the
// sessions by every road a transport has. After every step the database and
// the replies are checked.
//
// The script. A line is "[a|b] OP ARGS"; the session is "a" unless the line
// starts with "a " or "b ". Unknown lines are skipped; at most kMaxSteps run.
//   new soap|corba        a fresh session in the slot (a live one expires first)
//   login [PARAMS]        "InitStr" (default "user=100||mode=-nw"), then
//                         "Client.OnClientInit"
//   init                  the event "OnClientInit_1"; a SOAP session then polls
//                         the command and runs the postponed work as its
//                         transport does
//   poll                  the command "OnClientInit_1" and the postponed work
//   event NAME [K=V ...]  an event; NAME "#n" is the n-th name (modulo) of the
//                         fixed client events, the shared forms' tables and the
//                         session's own table, K "#n" the n-th known INPUT name
//   answer [N] [K=V ...]  the callback the session's last reply asked for
//                         ("Client._Callback", a box's or modal form's answer
//                         event, "Client._GetValues") with ModalResult=N
//   replay N              the N-th event sent so far (modulo), again, on this
//                         session
//   command NAME [PARAMS] ICommandGUIEngine
//   files                 the package description and a PDF into the
//                         session's work folder (so that saves get through)
//   break                 the output style sheet made unreadable until the end
//                         of the input (a save then ends with its warning box)
//   hox PARAMS            "InitStr", then "Client.OnHoxCommand"
//   logout                "Client.OnClientDone"
//   destroy               "Client.OnDestroy", then the session is dropped
//                         without its logout (the SOAP transport's FreeUser)
//   disconnect            the command "DISCONNECT", then dropped the same way
//   expire                idle expiry or server stop: taken from the list,
//                         logged out, dropped
// Values and parameters may hold $fa / $fb (the FormID of session a / b),
// $big (70,000 bytes), $empty, $neg, $max, $over (2^31), $huge, $path,
// $abs and $nl (CR LF). At the end of the input every live session expires.
//
// What is checked after every step:
//  - a sanitizer report ends the run (ASan, UBSan), as does an exception
//    escaping a session operation (the one documented exception, EConvertError
//    of an "InitStr" with a bad "localid", excepted);
//  - "reply": every event reply reads as a text value stream;
//  - "store": the stored applications change only under the invariant below;
//  - "lock": every LOCKINFO row belongs to a live session that is logged in
//    and not logged out, and names the form that session edits.
// A check listed in the environment variable SESSION_EVENTS_IGNORE (comma
// separated, e.g. "lock,store") only prints its finding, so that a long run
// gets past a known fault; SESSION_EVENTS_TRACE=1 prints every step.
//
// The invariant, and what counts as a store by whom. The state compared is
// per form: its Forms row, the PatAppl row it refers to and its stored files
// (DIRECTORY rows and FAT contents); the lock of a form is its LOCKINFO row
// ("FORMS", the form id) and belongs to a session when LI_OWNER is the owner
// text of that session's connection. Steps run one at a time, so every
// change seen after a step was made by the step's session S (the actor). A
// change of form f is allowed when one of these holds:
//  1. own placeholder: f did not exist before the step, exists after it as a
//     placeholder (PatAppl state "0", no stored files), is S's FormID after
//     the step, and S is logged in once and initialised at most once; f
//     becomes S's placeholder;
//  2. store under the invariant: S is logged in exactly once and not logged
//     out, initialised exactly once, f is S's FormID (before the step when f
//     existed then, after it when f is new), the lock of f belongs to S
//     before the step, or is free before and S's after it (a form existing
//     before), or belongs to nobody else after it (a form made in the step);
//     and neither S nor its application is read-only (AccessRights "ro", or
//     the model's ReadOnly, before or after the step);
//  3. own placeholder removed: f was S's placeholder, still a placeholder
//     before the step, and is gone after it;
//  4. back office: a "hox" step may create new applications (and nothing
//     else: it never changes one that existed before).
// A step that ends a session (logout, destroy, disconnect, expire) may only
// remove the session's own placeholder (3): a save waiting for its box's
// answer is never committed by the end of the session.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ChildProcess.h"
#include "CustomLocalQuery.h"
#include "Errors.h"
#include "FileUtils.h"
#include "FirebirdEnv.h"
#include "FuzzSupport.h"
#include "LocalDataSet.h"
#include "LocalQuery.h"
#include "ServerApplication.h"
#include "ServerForm.h"
#include "StrUtils.h"
#include "TextValueStream.h"
#include "User.h"
#include "UserApplication.h"
#include "o3Application.h"

// LeakSanitizer fails at exit in a process that ran the embedded engine.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace {

namespace fs = std::filesystem;
using kuvo::fuzz::Show;

constexpr size_t kMaxSteps = 40;
constexpr size_t kMaxLine = 2048;
constexpr const char* kDefaultLogin = "user=100||mode=-nw";
constexpr const char* kPackageData =
    "<?xml version=\"1.0\"?>\n<package-data><documents>"
    "<document file=\"claims.pdf\"/></documents></package-data>\n";
constexpr const char* kInternal = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<internal><pdf-documents/></internal>\n";

// Event names outside the tables: the framework's fixed client events and
// the transports' own.
const std::vector<std::string> kFixedEvents = {
    "Client.OnClientInit", "Client.OnClientDone", "Client.OnMessage",      "Client.OnDictionaryWord",
    "Client.OnHelp",       "Client.OnHoxCommand", "Client.OnClientIdle",   "Client.OnDestroy",
    "OnClientInit_1",      "OnClientInit_2",      "OnClientInit_EventsOn", "GUIDataToBO_OnDone",
    "ServerUser_OnSendFiles"};

// INPUT names the handlers read, and the sample's controls.
const std::vector<std::string> kInputNames = {
    "Sender", "ModalResult", "Files", "Checked", "Text", "Col", "Row", "Shift", "ID", "FunctionName",
    "Directory", "Resolution", "Button", "Key", "ShortCut", "ButtonIndex", "Count", "BeginRow",
    "FormClose.rbnSave.Checked", "FormClose.rbnSubmit.Checked", "edtRefNo.Text", "memDescription.LinesString",
    "edtTitle.Text", "dteFilingDate.Text", "edtIntNoteSubject.Text", "memIntNoteRem.LinesString",
    "FormValid.Floating", "FormIntNotes.Floating", "WinUserName", "Language", "Table", "UID"};

// ---- the program's folder and database --------------------------------------------------------

std::string g_database;
std::string g_home;
std::unique_ptr<kuvo::TLocalDataSet> g_db;  // the checker's own connection
std::vector<std::string> g_clear_tables;    // empty in the template: emptied after every input
std::vector<std::pair<std::string, int64_t>> g_generators;
std::set<std::string> g_ignored;
bool g_trace = false;
bool g_broken = false;  // the output style sheet is broken for this input

std::string StyleSheet() { return g_home + "config/xslt/kuvoport_AF.xslt"; }

class TFuzzUser;
class TFuzzApplication : public kuvo::TUserApplication {
 public:
  std::shared_ptr<kuvo::TServerUser> CreateUser() override;
};
TFuzzApplication* g_app = nullptr;
std::vector<std::string> g_form_names;  // the shared forms' handler names

// The template database, made once per build folder (creating one takes
// seconds) under a file lock, again when the schema is newer.
std::string TemplateDatabase() {
  const std::string dir = KUVO_FUZZ_WORK_DIR;
  fs::create_directories(dir);
  const std::string tmpl = dir + "/session_events.fdb";
  int fd = open((dir + "/session_events.lock").c_str(), O_CREAT | O_RDWR, 0644);
  if (fd >= 0) flock(fd, LOCK_EX);
  auto mtime = [](const std::string& p) {
    std::error_code ec;
    auto t = fs::last_write_time(p, ec);
    return ec ? fs::file_time_type::min() : t;
  };
  const std::string src = KUVO_SOURCE_DIR;
  const auto newest = std::max(mtime(src + "/db/schema.sql"), mtime(src + "/db/sample.sql"));
  if (!fs::exists(tmpl) || mtime(tmpl) < newest) {
    const std::string fresh = dir + "/session_events.new.fdb";
    kuvo::TProcessResult r = kuvo::RunProcess(
        {"bash", src + "/scripts/create-db.sh", "--sample", "--force", "--no-forced-writes", fresh}, "",
        std::chrono::seconds(300));
    if (!r.Succeeded()) {
      std::fprintf(stderr, "session_events: create-db.sh failed: %s\n", r.error.c_str());
      std::abort();
    }
    fs::rename(fresh, tmpl);
  }
  if (fd >= 0) close(fd);
  return tmpl;
}

std::unique_ptr<kuvo::TLocalQuery> Query(const std::string& sql) {
  auto q = g_db->NewLocalQuery();
  q->SetSQLText(sql);
  q->Open();
  return q;
}

void Exec(const std::string& sql) {
  if (!g_db->ExecSQL(sql)) {
    std::fprintf(stderr, "session_events: statement failed: %s\n", sql.c_str());
    std::abort();
  }
}

void PrepareHome() {
  const std::string src = KUVO_SOURCE_DIR;
  g_home = kuvo::fuzz::TempFolder() + "app/";
  const std::string exchange = g_home + "data/exchange";
  fs::create_directories(exchange);
  kuvo::fuzz::UseTempProgramFolder(
      "[General]\r\nDebugMode=0\r\nIPAddress=127.0.0.1\r\nLocalize=1\r\nFormType=1\r\nFormCode=EP1001\r\n"
      "FormBuild=1\r\nsoftware-version=1.0.0\r\nLanguages=en\r\nLogoname=splash\r\n"
      "[Hox]\r\nHoxMode=1\r\n[Location]\r\nDataBaseProduction=" +
      kuvo::fuzz::TempFolder() + "kuvo.fdb\r\nExchangeDir=" + exchange + "\r\n");
  for (const char* entry : {"kuvoport_en.bin", "kuvoport_en.val", "tfm", "images", "xslt"})
    fs::copy(src + "/config/" + entry, g_home + "config/" + entry, fs::copy_options::recursive);
  kuvo::SetFirebirdEnvironment(src + "/db/firebird", kuvo::fuzz::TempFolder() + "firebird-lock");
  g_database = kuvo::fuzz::TempFolder() + "kuvo.fdb";
  fs::copy_file(TemplateDatabase(), g_database, fs::copy_options::overwrite_existing);
  g_db = std::make_unique<kuvo::TLocalDataSet>();
  g_db->SetDatabasePath(g_database);
  if (!g_db->Connect()) std::abort();
  // Tables the template leaves empty are the ones sessions fill.
  std::vector<std::string> tables;
  for (auto q = Query("SELECT TRIM(RDB$RELATION_NAME) FROM RDB$RELATIONS WHERE RDB$SYSTEM_FLAG = 0 "
                      "AND RDB$VIEW_BLR IS NULL");
       !q->Eof(); q->Next())
    tables.push_back(q->Fields(0).AsString());
  for (const std::string& t : tables)
    if (Query("SELECT COUNT(*) FROM " + t)->Fields(0).AsInteger() == 0) g_clear_tables.push_back(t);
  std::vector<std::string> generators;
  for (auto q = Query("SELECT TRIM(RDB$GENERATOR_NAME) FROM RDB$GENERATORS WHERE RDB$SYSTEM_FLAG = 0"); !q->Eof();
       q->Next())
    generators.push_back(q->Fields(0).AsString());
  for (const std::string& g : generators) {
    auto q = Query("SELECT GEN_ID(" + g + ", 0) FROM RDB$DATABASE");
    g_generators.emplace_back(g, std::stoll(q->Fields(0).AsString()));
  }
}

// Empties what sessions wrote and restarts the key generators, so that every
// input starts from the same database.
void ResetDatabase() {
  g_db->RollbackEdit();
  for (const std::string& t : g_clear_tables) Exec("DELETE FROM " + t);
  for (const auto& [g, v] : g_generators) Exec("SET GENERATOR " + g + " TO " + std::to_string(v));
}

// ---- the sessions -------------------------------------------------------------------------------------

class TFuzzUser : public kuvo::TUser {
 public:
  bool InitBegin() override {
    ++inits;
    return TUser::InitBegin();
  }
  // A login counts when the session was not logged in, or when a repeated
  // one took effect (it re-targeted the session to another form or folder).
  void OnClientInit() override {
    const bool was = LoggedIn();
    const int32_t form = Options().FormID;
    const int32_t folder = Options().FolderID;
    TUser::OnClientInit();
    if (!was || Options().FormID != form || Options().FolderID != folder) ++logins;
  }
  int inits = 0;
  int logins = 0;
};

std::shared_ptr<kuvo::TServerUser> TFuzzApplication::CreateUser() { return std::make_shared<TFuzzUser>(); }

struct TSlot {
  std::shared_ptr<TFuzzUser> user;
  std::string owner;  // the owner text of its connection, once it had one
  std::set<int32_t> placeholders;
  std::string last_reply;
};

struct TSentEvent {
  std::string name;
  std::string text;
};

// The state of one session before a step, as far as the checks need it.
struct TActorState {
  bool live = false;
  bool logged_in = false;
  bool logged_out = false;
  int32_t form_id = -1;
  bool read_only = false;
};

TActorState StateOf(const TSlot& slot) {
  TActorState s;
  TFuzzUser* u = slot.user.get();
  if (!u) return s;
  s.live = true;
  s.logged_in = u->LoggedIn();
  s.logged_out = u->LoggedOut();
  s.form_id = u->Options().FormID;
  s.read_only = u->Options().AccessRights == "ro" || (u->Application && u->Application->ReadOnly());
  return s;
}

// ---- the database snapshot ------------------------------------------------------------------------------

struct TFormRow {
  std::string content;  // Forms row, PatAppl row and stored files
  bool placeholder = false;
};

struct TSnapshot {
  std::map<int32_t, TFormRow> forms;
  std::map<std::string, int32_t> appls;   // PatAppl rows no form refers to: content -> seqno
  std::map<int32_t, std::string> locks;   // form id -> owner
  std::vector<std::string> other_locks;   // rows of other name spaces
};

std::string RowText(kuvo::TLocalQuery& q, int from = 0) {
  std::string row;
  for (int i = from; i < q.FieldCount(); ++i) {
    row += q.Fields(i).IsNull() ? "<null>" : q.Fields(i).AsString();
    row += '|';
  }
  return row;
}

TSnapshot Snapshot() {
  TSnapshot s;
  g_db->StartEdit();  // a fresh transaction sees what is committed now
  std::map<int32_t, std::pair<std::string, char>> appl;  // seqno -> row, state
  for (auto q = Query("SELECT p.APPLSEQNO AS SEQ, p.APPSTATUS AS ST, p.* FROM PATAPPL p"); !q->Eof(); q->Next())
    appl[q->Fields(0).AsInteger()] = {RowText(*q, 2), q->Fields(1).AsString().empty() ? ' ' : q->Fields(1).AsString()[0]};
  std::map<int32_t, std::string> files;
  for (auto q = Query("SELECT d.FORMID AS FID, d.* FROM DIRECTORY d ORDER BY 1, d.FILEID"); !q->Eof(); q->Next())
    files[q->Fields(0).AsInteger()] += RowText(*q, 1);
  for (auto q = Query("SELECT FORMID, FILEID, CLUSTERNO, CLUSTERDATA FROM FAT ORDER BY FORMID, FILEID, CLUSTERNO");
       !q->Eof(); q->Next())
    files[q->Fields(0).AsInteger()] += std::to_string(std::hash<std::string>()(RowText(*q, 1))) + ";";
  std::set<int32_t> referenced;
  for (auto q = Query("SELECT f.FORMID AS FID, f.APPLSEQNO AS SEQ, f.* FROM FORMS f"); !q->Eof(); q->Next()) {
    const int32_t form = q->Fields(0).AsInteger();
    const int32_t seq = q->Fields(1).IsNull() ? -1 : q->Fields(1).AsInteger();
    TFormRow& row = s.forms[form];
    row.content = "forms " + RowText(*q, 2);
    auto a = appl.find(seq);
    if (a != appl.end()) {
      referenced.insert(seq);
      row.content += " appl " + a->second.first;
    }
    auto f = files.find(form);
    if (f != files.end()) row.content += " files " + f->second;
    row.placeholder = a != appl.end() && a->second.second == '0' && f == files.end();
  }
  for (const auto& [seq, row] : appl)
    if (!referenced.count(seq)) s.appls[std::to_string(seq) + ":" + row.first] = seq;
  for (auto q = Query("SELECT ID_LOCKINFO, TRIM(LI_NAME), LI_OWNER FROM LOCKINFO"); !q->Eof(); q->Next()) {
    if (q->Fields(1).AsString() == "FORMS")
      s.locks[q->Fields(0).AsInteger()] = q->Fields(2).AsString();
    else
      s.other_locks.push_back(RowText(*q));
  }
  g_db->RollbackEdit();
  return s;
}

// ---- one input ------------------------------------------------------------------------------------------

enum class TKind { kOther, kLogin, kInit, kEnd, kHox };

class TRun {
 public:
  void Step(const std::string& line);
  void EndAll();
  const std::string& Trace() const { return trace_; }

 private:
  TSlot& SlotOf(char c) { return c == 'b' ? slots_[1] : slots_[0]; }
  void EnsureUser(TSlot& slot, bool soap);
  void Drop(TSlot& slot, bool logout);
  std::string Expand(const std::string& text) const;
  std::string EventName(const std::string& token, TSlot& slot) const;
  std::string InputText(const std::vector<std::string>& pairs, size_t from) const;
  std::string SendEvent(TSlot& slot, const std::string& name, const std::string& text);
  std::string Callback(const std::string& reply) const;
  void Check(size_t actor, TKind kind, const TSnapshot& before, const TActorState& actorBefore);
  void Finding(const std::string& check, const std::string& what);
  // The event a step resolved to, in the trace.
  void Note(const std::string& event) {
    trace_ += "    = " + event + "\n";
    if (g_trace) std::fprintf(stderr, "    = %s\n", event.c_str());
  }
  void NoteOwner(TSlot& slot) {
    if (slot.user && slot.user->Connection()) slot.owner = slot.user->Connection()->OwnerUID();
  }

  TSlot slots_[2];
  std::vector<TSentEvent> sent_;
  std::string trace_;
  TSnapshot last_;
  bool have_last_ = false;
  size_t steps_ = 0;
};

void TRun::Finding(const std::string& check, const std::string& what) {
  if (g_ignored.count(check)) {
    if (g_trace) std::fprintf(stderr, "  (ignored %s: %s)\n", check.c_str(), what.c_str());
    return;
  }
  kuvo::fuzz::Fail(__FILE__, __LINE__, check.c_str(), what + "\nsteps:\n" + trace_);
}

void TRun::EnsureUser(TSlot& slot, bool soap) {
  if (slot.user) return;
  slot.user = std::dynamic_pointer_cast<TFuzzUser>(g_app->AddUser());
  if (!slot.user) std::abort();
  slot.user->SetPeerAddress("127.0.0.1");
  slot.user->SetSOAP(soap);
  // The connection's owner text replaces this once there is a connection.
  slot.owner = kuvo::SessionLockOwner(slot.user->UID());
  slot.placeholders.clear();
  slot.last_reply.clear();
}

// The end of a session as a transport ends it: with the logout (the
// transport's destructor: idle expiry, server stop, CORBA's end) or without
// (SOAP's FreeUser after "DISCONNECT" or "Client.OnDestroy").
void TRun::Drop(TSlot& slot, bool logout) {
  if (!slot.user) return;
  std::shared_ptr<TFuzzUser> user = std::move(slot.user);
  g_app->RemoveUser(*user);
  if (logout) user->OnClientDone();
  user.reset();
}

std::string TRun::Expand(const std::string& text) const {
  auto form = [this](int i) {
    const TSlot& s = slots_[i];
    return std::to_string(s.user ? s.user->Options().FormID : -1);
  };
  std::string out = text;
  const std::pair<const char*, std::string> macros[] = {
      {"$fa", form(0)},       {"$fb", form(1)},          {"$big", std::string(70000, 'x')},
      {"$empty", ""},         {"$neg", "-1"},            {"$max", "2147483647"},
      {"$over", "2147483648"}, {"$huge", "99999999999999999999999"}, {"$path", "../../../../etc/passwd"},
      {"$abs", "/etc/passwd"}, {"$nl", "\r\n"}};
  for (const auto& [key, value] : macros) out = kuvo::ReplaceAll(out, key, value);
  return out;
}

std::string TRun::EventName(const std::string& token, TSlot& slot) const {
  if (token.size() < 2 || token[0] != '#') return token;
  std::vector<std::string> names = kFixedEvents;
  names.insert(names.end(), g_form_names.begin(), g_form_names.end());
  if (slot.user) {
    std::vector<std::string> own = slot.user->Handlers().Names();
    names.insert(names.end(), own.begin(), own.end());
  }
  return names[static_cast<size_t>(kuvo::StrToIntDef(token.substr(1), 0) & 0xFFFF) % names.size()];
}

std::string TRun::InputText(const std::vector<std::string>& pairs, size_t from) const {
  kuvo::TMemoryTextStream stream;
  stream.WriteBegin();
  stream.WriteString(";");
  for (size_t i = from; i < pairs.size(); ++i) {
    const size_t eq = pairs[i].find('=');
    std::string name = eq == std::string::npos ? pairs[i] : pairs[i].substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : Expand(pairs[i].substr(eq + 1));
    if (name.size() > 1 && name[0] == '#')
      name = kInputNames[static_cast<size_t>(kuvo::StrToIntDef(name.substr(1), 0) & 0xFFFF) % kInputNames.size()];
    if (name.empty()) continue;
    stream.WriteString(name);
    stream.WriteString(value);
    stream.WriteString(";");
  }
  stream.WriteEnd();
  return stream.Text();
}

// Whether a reply reads as a client reads it.
bool ReplyReads(const std::string& reply) {
  if (reply.empty()) return true;
  kuvo::TMemoryTextStream stream(reply);
  try {
    stream.ReadBegin();
    stream.ReadString();
    while (!stream.IsEnd()) {
      stream.ReadString();
      stream.ReadString();
      stream.ReadString();
    }
    stream.ReadEnd();
  } catch (const kuvo::EKuvoError&) {
    return false;
  }
  return true;
}

std::string TRun::SendEvent(TSlot& slot, const std::string& name, const std::string& text) {
  sent_.push_back({name, text});
  const std::string reply = slot.user->IExecuteEvent("", "", "", name, text);
  if (!ReplyReads(reply)) Finding("reply", "the reply to " + name + " does not read: " + Show(reply));
  slot.last_reply = reply;
  return reply;
}

// The event the reply's client would send next: a callback, a box's or modal
// form's answer, or the values request's answer (the last one queued).
std::string TRun::Callback(const std::string& reply) const {
  std::string next;
  if (reply.empty()) return next;
  kuvo::TMemoryTextStream stream(reply);
  try {
    stream.ReadBegin();
    stream.ReadString();
    while (!stream.IsEnd()) {
      const std::string name = stream.ReadString();
      const std::string value = stream.ReadString();
      stream.ReadString();
      const size_t bar = value.rfind("<|>");
      const std::string last = bar == std::string::npos ? value : value.substr(bar + 3);
      const bool modal = name.size() > 11 && kuvo::SameText(name.substr(name.size() - 11), "._ShowModal");
      if (kuvo::SameText(name, "Client._Callback") || modal) {
        if (!value.empty()) next = value.substr(0, value.find("<|>"));
      } else if (kuvo::SameText(name, "Client._ShowMessage") || kuvo::SameText(name, "Client._ShowMessageCheck")) {
        if (!last.empty()) next = last;
      } else if (kuvo::SameText(name, "Client._GetValues")) {
        next = "GUIDataToBO_OnDone";
      }
    }
  } catch (const kuvo::EKuvoError&) {
  }
  return next;
}

std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> tokens;
  std::istringstream in(line);
  for (std::string t; in >> t;) tokens.push_back(t);
  return tokens;
}

// The rest of the line after the first n tokens.
std::string RestAfter(const std::string& line, size_t n) {
  size_t pos = 0;
  for (size_t i = 0; i < n; ++i) {
    pos = line.find_first_not_of(' ', pos);
    if (pos == std::string::npos) return "";
    pos = line.find(' ', pos);
    if (pos == std::string::npos) return "";
  }
  pos = line.find_first_not_of(' ', pos);
  return pos == std::string::npos ? "" : line.substr(pos);
}

void TRun::Step(const std::string& rawLine) {
  if (steps_ >= kMaxSteps || rawLine.size() > kMaxLine) return;
  std::vector<std::string> t = Split(rawLine);
  if (t.empty()) return;
  size_t at = 0;
  char slotChar = 'a';
  if (t[0] == "a" || t[0] == "b") {
    slotChar = t[0][0];
    at = 1;
  }
  if (at >= t.size()) return;
  const std::string op = t[at];
  const std::string rest = RestAfter(rawLine, at + 1);
  static const std::set<std::string> kOps = {"new",    "login",   "init",  "poll",   "event",   "answer", "replay",
                                             "command", "files",  "hox",   "logout", "destroy", "disconnect",
                                             "expire", "break"};
  if (!kOps.count(op)) return;
  ++steps_;
  TSlot& slot = SlotOf(slotChar);
  const size_t actor = slotChar == 'b' ? 1 : 0;
  if (!have_last_) {
    last_ = Snapshot();
    have_last_ = true;
  }
  const TSnapshot before = last_;
  TActorState actorBefore = StateOf(slot);
  TKind kind = TKind::kOther;
  std::string shown = std::string(1, slotChar) + " " + op + (rest.empty() ? "" : " " + rest.substr(0, 200));
  trace_ += shown + "\n";
  if (g_trace) std::fprintf(stderr, "step %s\n", shown.c_str());

  try {
    if (op == "new") {
      if (slot.user) {
        // The old session expires: a step that ends a session.
        NoteOwner(slot);
        Drop(slot, true);
        Check(actor, TKind::kEnd, before, actorBefore);
      }
      EnsureUser(slot, rest.rfind("soap", 0) == 0);
      return;
    }
    if (op == "break") {
      kuvo::SaveTextToFile(StyleSheet(), "<xsl:stylesheet version=\"1.0\" broken");
      g_broken = true;
    } else if (op == "expire" || op == "destroy" || op == "disconnect") {
      kind = TKind::kEnd;
      if (slot.user) {
        NoteOwner(slot);
        if (op == "destroy") SendEvent(slot, "Client.OnDestroy", InputText({}, 0));
        if (op == "disconnect") slot.user->ICommandGUIEngine("", "", "", "DISCONNECT");
        Drop(slot, op == "expire");
      }
    } else {
      EnsureUser(slot, false);
      TFuzzUser& user = *slot.user;
      if (op == "login") {
        kind = TKind::kLogin;
        try {
          user.ICommandGUIEngine("", Expand(rest.empty() ? kDefaultLogin : rest), "", "InitStr");
        } catch (const kuvo::EConvertError&) {
        }
        SendEvent(slot, "Client.OnClientInit", InputText({"WinUserName=fuzz", "WinDomainName=DOM"}, 0));
      } else if (op == "init" || op == "poll") {
        kind = TKind::kInit;
        if (op == "init") SendEvent(slot, "OnClientInit_1", InputText({}, 0));
        if (op == "poll" || user.IsSOAP()) {
          user.ICommandGUIEngine("", "", "", "OnClientInit_1");
          user.RunPostponedCommand();
        }
      } else if (op == "event") {
        std::vector<std::string> a = Split(rest);
        if (!a.empty()) {
          const std::string name = EventName(a[0], slot);
          if (kuvo::SameText(name, "Client.OnClientDone") || kuvo::SameText(name, "Client.OnDestroy")) kind = TKind::kEnd;
          if (kuvo::SameText(name, "Client.OnClientInit")) kind = TKind::kLogin;
          if (kuvo::SameText(name, "OnClientInit_1")) kind = TKind::kInit;
          if (kuvo::SameText(name, "Client.OnHoxCommand")) kind = TKind::kHox;
          Note(name);
          SendEvent(slot, name, InputText(a, 1));
        }
      } else if (op == "answer") {
        std::vector<std::string> a = Split(rest);
        const std::string next = Callback(slot.last_reply);
        if (!next.empty()) {
          std::vector<std::string> pairs;
          size_t from = 0;
          if (!a.empty() && a[0].find('=') == std::string::npos) {
            pairs.push_back("ModalResult=" + a[0]);
            from = 1;
          }
          pairs.insert(pairs.end(), a.begin() + static_cast<long>(std::min(from, a.size())), a.end());
          if (kuvo::SameText(next, "OnClientDone") || kuvo::SameText(next, "Client.OnClientDone")) kind = TKind::kEnd;
          if (kuvo::SameText(next, "OnClientInit_1")) kind = TKind::kInit;
          Note(next);
          SendEvent(slot, next, InputText(pairs, 0));
        }
      } else if (op == "replay") {
        if (!sent_.empty()) {
          const TSentEvent e = sent_[static_cast<size_t>(kuvo::StrToIntDef(rest, 0) & 0xFFFF) % sent_.size()];
          if (kuvo::SameText(e.name, "Client.OnClientDone") || kuvo::SameText(e.name, "Client.OnDestroy"))
            kind = TKind::kEnd;
          if (kuvo::SameText(e.name, "Client.OnClientInit")) kind = TKind::kLogin;
          if (kuvo::SameText(e.name, "OnClientInit_1")) kind = TKind::kInit;
          if (kuvo::SameText(e.name, "Client.OnHoxCommand")) kind = TKind::kHox;
          Note(e.name);
          SendEvent(slot, e.name, e.text);
        }
      } else if (op == "command") {
        std::vector<std::string> a = Split(rest);
        if (!a.empty()) {
          const std::string params = Expand(RestAfter(rest, 1));
          if (kuvo::SameText(a[0], "OnClientInit_1")) kind = TKind::kInit;
          if (kuvo::SameText(a[0], "DISCONNECT")) kind = TKind::kEnd;
          try {
            user.ICommandGUIEngine("", params, "", a[0]);
          } catch (const kuvo::EConvertError&) {
          }
          user.RunPostponedCommand();
        }
      } else if (op == "files") {
        if (!user.WorkDir.empty() && fs::is_directory(user.WorkDir)) {
          kuvo::SaveTextToFile(user.WorkDir + "package-data.xml", kPackageData);
          kuvo::SaveTextToFile(user.WorkDir + "internal.xml", kInternal);
          kuvo::SaveTextToFile(user.WorkDir + "claims.pdf", "%PDF-1.4 claims");
        }
      } else if (op == "hox") {
        kind = TKind::kHox;
        try {
          user.ICommandGUIEngine("", Expand(rest), "", "InitStr");
        } catch (const kuvo::EConvertError&) {
        }
        SendEvent(slot, "Client.OnHoxCommand", InputText({}, 0));
      } else if (op == "logout") {
        kind = TKind::kEnd;
        SendEvent(slot, "Client.OnClientDone", InputText({}, 0));
      }
      NoteOwner(slot);
    }
  } catch (const std::exception& e) {
    Finding("exception", std::string("an exception escaped a session operation: ") + e.what());
  }
  Check(actor, kind, before, actorBefore);
}

void TRun::Check(size_t actor, TKind kind, const TSnapshot& before, const TActorState& actorBefore) {
  const TSnapshot after = Snapshot();
  TSlot& slot = slots_[actor];
  const TActorState actorAfter = StateOf(slot);
  TFuzzUser* user = slot.user.get();
  const int logins = user ? user->logins : -1;
  const int inits = user ? user->inits : -1;
  auto owns = [&](const std::string& owner) { return !owner.empty() && !slot.owner.empty() && owner == slot.owner; };
  auto lockOf = [](const TSnapshot& s, int32_t form) {
    auto it = s.locks.find(form);
    return it == s.locks.end() ? std::string() : it->second;
  };

  std::set<int32_t> changed;
  for (const auto& [form, row] : before.forms) {
    auto it = after.forms.find(form);
    if (it == after.forms.end() || it->second.content != row.content) changed.insert(form);
  }
  for (const auto& [form, row] : after.forms)
    if (!before.forms.count(form)) changed.insert(form);
  for (const auto& [key, seq] : after.appls)
    if (!before.appls.count(key))
      Finding("store", "an application row no form refers to appeared or changed (ApplSeqNo " + std::to_string(seq) +
                           ")");

  for (int32_t form : changed) {
    const auto b = before.forms.find(form);
    const auto a = after.forms.find(form);
    const bool existed = b != before.forms.end();
    const bool exists = a != after.forms.end();
    const std::string lockBefore = lockOf(before, form);
    const std::string lockAfter = lockOf(after, form);
    const std::string what = "form " + std::to_string(form) + (existed ? exists ? " changed" : " deleted" : " created") +
                             " by session " + std::string(1, static_cast<char>('a' + actor));
    // 3: the session's own placeholder removed.
    if (existed && !exists && b->second.placeholder && slot.placeholders.count(form)) continue;
    if (kind == TKind::kEnd) {
      Finding("store", what + " while the session ended (only its own placeholder may go then)");
      continue;
    }
    if (kind == TKind::kHox) {
      if (!existed) continue;
      Finding("store", what + " by the back-office command, which changes no application that existed");
      continue;
    }
    const bool loggedIn = user && actorAfter.logged_in && !actorAfter.logged_out;
    // 1: the session's own placeholder.
    if (!existed && a->second.placeholder && loggedIn && logins == 1 && inits <= 1 && actorAfter.form_id == form) {
      slot.placeholders.insert(form);
      continue;
    }
    // 2: a store under the invariant.
    std::string why;
    if (!user || !loggedIn) why = "the session is not logged in";
    else if (logins != 1) why = "the session logged in " + std::to_string(logins) + " times";
    else if (inits != 1) why = "the session was initialised " + std::to_string(inits) + " times";
    else if ((existed ? actorBefore.form_id : actorAfter.form_id) != form)
      why = "the session edits form " + std::to_string(existed ? actorBefore.form_id : actorAfter.form_id);
    else if (!lockBefore.empty() && !owns(lockBefore))
      why = "another session (" + lockBefore + ") held the lock before the step";
    else if (existed && !owns(lockBefore) && !owns(lockAfter))
      why = "the session does not hold the form's lock (before: \"" + lockBefore + "\", after: \"" + lockAfter + "\")";
    else if (!existed && !lockAfter.empty() && !owns(lockAfter))
      why = "another session (" + lockAfter + ") holds the new form's lock";
    else if (actorBefore.read_only || actorAfter.read_only)
      why = "the session or its application is read-only";
    if (!why.empty()) Finding("store", what + ": " + why);
  }

  // Every lock row belongs to a live, logged-in session and names its form.
  for (const auto& [form, owner] : after.locks) {
    const TSlot* holder = nullptr;
    for (const TSlot& s : slots_)
      if (s.user && !s.owner.empty() && s.owner == owner) holder = &s;
    if (!holder) {
      Finding("lock", "the lock of form " + std::to_string(form) + " (" + owner + ") has no live session");
    } else if (!holder->user->LoggedIn() || holder->user->LoggedOut()) {
      Finding("lock", "the lock of form " + std::to_string(form) + " belongs to a session that is logged out");
    } else if (holder->user->Options().FormID != form) {
      Finding("lock", "the lock of form " + std::to_string(form) + " belongs to a session that edits form " +
                          std::to_string(holder->user->Options().FormID));
    }
  }
  last_ = after;
}

void TRun::EndAll() {
  for (size_t i = 0; i < 2; ++i) {
    if (!slots_[i].user) continue;
    if (!have_last_) {
      last_ = Snapshot();
      have_last_ = true;
    }
    const TSnapshot before = last_;
    const TActorState actorBefore = StateOf(slots_[i]);
    trace_ += std::string(1, static_cast<char>('a' + i)) + " expire (end of input)\n";
    NoteOwner(slots_[i]);
    Drop(slots_[i], true);
    Check(i, TKind::kEnd, before, actorBefore);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  PrepareHome();
  if (const char* ignore = std::getenv("SESSION_EVENTS_IGNORE")) {
    std::stringstream in(ignore);
    for (std::string item; std::getline(in, item, ',');) g_ignored.insert(item);
  }
  g_trace = std::getenv("SESSION_EVENTS_TRACE") != nullptr;
  g_app = new TFuzzApplication();
  kuvo::SetServerApplication(g_app);
  for (int i = 0; i < g_app->FormCount(); ++i) {
    std::vector<std::string> names = g_app->Form(i)->Handlers().Names();
    g_form_names.insert(g_form_names.end(), names.begin(), names.end());
  }
  ResetDatabase();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  {
    TRun run;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      run.Step(line);
    }
    run.EndAll();
  }
  ResetDatabase();
  g_app->RemoveTempDirs();
  if (g_broken) {
    fs::copy_file(std::string(KUVO_SOURCE_DIR) + "/config/xslt/kuvoport_AF.xslt", StyleSheet(),
                  fs::copy_options::overwrite_existing);
    g_broken = false;
  }
  return 0;
}
