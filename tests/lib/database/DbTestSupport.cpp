/*
 * Supports the database tests: builds a template database once per build and copies it for each
 * test, runs SQL with isql-fb or, when this process already holds the file embedded, through
 * attachments of its own, and reads values from isql-fb's list-form output. It also starts and
 * stops the private server, redirects the extended log, ends an attachment from a second
 * connection and makes every database call fail. Most helpers call InitFirebirdForTests first, so
 * FIREBIRD and the lock folder are set before the engine or any child process starts. Isql tries
 * the external tool first and falls back to this process only on the engine-instance error, while
 * IsqlValues works the other way round, answering in-process first and leaving to isql-fb only
 * what cannot be given exactly.
 */
#include "DbTestSupport.h"

#include <fcntl.h>
#include <firebird/Interface.h>
#include <ibase.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>

#include "ApplicationLogger.h"
#include "ChildProcess.h"
#include "DatabaseWatch.h"
#include "FirebirdEnv.h"
#include "LocalQuery.h"
#include "FileUtils.h"
#include "StrUtils.h"

namespace kuvo::test {

namespace fs = std::filesystem;

namespace {

// KUVO_SOURCE_DIR comes from the build, and kDbTestFolder is defined by each test program.
const std::string kSource = KUVO_SOURCE_DIR;
const std::string kWork = kDbTestFolder;
constexpr auto kToolTimeout = std::chrono::seconds(120);

// Runs argv with its output in a file; the output, or a test failure.
std::string RunTool(const std::vector<std::string>& argv, bool expectSuccess = true) {
  // The TempDir and its output file are deleted on return, so the text is read before that.
  TempDir out;
  std::string log = out / "output.txt";
  TProcessResult r = RunProcess(argv, "", kToolTimeout, log);
  std::string text = ReadFile(log);
  // With expectSuccess false, a failing tool's output is returned without a test failure.
  if (expectSuccess && !r.Succeeded())
    ADD_FAILURE() << argv[0] << " failed (" << r.exitCode << ", " << r.error << "): " << text;
  return text;
}

// A missing file reads as the earliest time, so it never counts as newer than the template.
fs::file_time_type ModTime(const std::string& path) {
  std::error_code ec;
  auto t = fs::last_write_time(path, ec);
  return ec ? fs::file_time_type::min() : t;
}

// Creates the template once per build (again when the schema changes), under
// a file lock so that parallel test processes wait for one another.
std::string TemplateDatabase() {
  // The static lambda runs once per process; the flock makes other test processes wait until this
  // one has built or checked the template.
  static std::string path = [] {
    InitFirebirdForTests();
    std::string tmpl = kWork + "/template.fdb";
    int fd = open((kWork + "/template.lock").c_str(), O_CREAT | O_RDWR, 0644);
    // When the lock file cannot be opened, the check goes on without the lock.
    if (fd >= 0) flock(fd, LOCK_EX);
    auto newest = std::max({ModTime(kSource + "/db/schema.sql"), ModTime(kSource + "/db/sample.sql"),
                            ModTime(kSource + "/scripts/create-db.sh")});
    // The template is rebuilt when it is missing or older than any of the schema, the sample data
    // and the creation script.
    if (!fs::exists(tmpl) || ModTime(tmpl) < newest) {
      // The database is built under another name and then renamed, so no process ever sees a
      // half-made file at the template's path.
      std::string fresh = kWork + "/template.new.fdb";
      RunTool({"bash", kSource + "/scripts/create-db.sh", "--sample", "--force",
               "--no-forced-writes", fresh});
      fs::rename(fresh, tmpl);
    }
    // Closing the descriptor releases the flock for the waiting processes.
    if (fd >= 0) close(fd);
    return tmpl;
  }();
  return path;
}

}  // namespace

void InitFirebirdForTests() {
  static std::once_flag once;
  std::call_once(once, [] {
    fs::create_directories(kWork);
    SetFirebirdEnvironment(kSource + "/db/firebird", kWork + "/lock");
  });
}

std::string FreshDatabase(const TempDir& dir, const std::string& name) {
  std::string path = dir / name;
  // Each test gets a copy, so no test writes into the template; overwrite_existing replaces a copy
  // left from an earlier run in the same folder.
  fs::copy_file(TemplateDatabase(), path, fs::copy_options::overwrite_existing);
  return path;
}

TSqlScript SplitSqlScript(const std::string& sql, bool followSetTerm) {
  TSqlScript script;
  std::string current, term = ";";
  // quote holds the quote character that is open, or 0; a doubled quote inside a string closes and
  // reopens it, so 'it''s' stays one literal.
  char quote = 0;
  for (size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (sql.compare(i, term.size(), term) == 0) {
      const std::string statement = Trim(current);
      // The loop's increment moves past the last character of the terminator.
      i += term.size() - 1;
      // "SET TERM ^" ended by the old terminator sets "^" from the text after its first 8
      // characters, and the SET TERM statement itself is not kept.
      if (followSetTerm && UpperCase(statement).rfind("SET TERM", 0) == 0) {
        term = Trim(statement.substr(8));
      } else {
        script.statements.push_back(current);
      }
      current.clear();
      continue;
    } else if ((c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') ||
               (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*')) {
      // Comments are only flagged, and their text stays in the statement.
      script.comment = true;
    }
    current += c;
  }
  // A statement without a final terminator ends up in rest, as does trailing blank text.
  script.rest = current;
  script.openQuote = quote != 0;
  return script;
}

namespace {

// The statements of a script, split at the terminator (";" until a "SET
// TERM" changes it) outside quotes, trimmed, empty ones left out.
std::vector<std::string> Statements(const std::string& sql) {
  const TSqlScript script = SplitSqlScript(sql, true);
  std::vector<std::string> statements;
  for (const std::string& statement : script.statements)
    if (!Trim(statement).empty()) statements.push_back(Trim(statement));
  if (!Trim(script.rest).empty()) statements.push_back(Trim(script.rest));
  return statements;
}

// Runs one statement on an attachment of this process as SYSDBA, in a
// transaction of its own that commits: "" or the engine's error.
std::string ExecuteHere(const std::string& database, const std::string& statement) {
  Firebird::IMaster* master = Firebird::fb_get_master_interface();
  Firebird::IStatus* status = master->getStatus();
  Firebird::ThrowStatusWrapper st(status);
  Firebird::IProvider* provider = master->getDispatcher();
  Firebird::IAttachment* att = nullptr;
  Firebird::ITransaction* tra = nullptr;
  std::string error;
  try {
    // The parameter block is a version byte and then tag, one-byte length and value for each of
    // user and password.
    std::string dpb = {isc_dpb_version1};
    for (const auto& [tag, value] : {std::pair{isc_dpb_user_name, "SYSDBA"}, std::pair{isc_dpb_password, "masterkey"}}) {
      dpb += static_cast<char>(tag);
      dpb += static_cast<char>(std::strlen(value));
      dpb += value;
    }
    att = provider->attachDatabase(&st, database.c_str(), static_cast<unsigned>(dpb.size()),
                                   reinterpret_cast<const unsigned char*>(dpb.data()));
    tra = att->startTransaction(&st, 0, nullptr);
    att->execute(&st, tra, 0, statement.c_str(), 1, nullptr, nullptr, nullptr, nullptr);
    tra->commit(&st);
    // Commit and detach end those objects, so the pointers are cleared and the catch block
    // releases only what is still held.
    tra = nullptr;
    att->detach(&st);
    att = nullptr;
  } catch (const Firebird::FbException& e) {
    char text[1024];
    master->getUtilInterface()->formatStatus(text, sizeof text, e.getStatus());
    error = text;
    // On failure nothing is committed; only the references that are still held are released.
    if (tra) tra->release();
    if (att) att->release();
  }
  // The provider and status are released on both paths.
  provider->release();
  status->dispose();
  return error;
}

// isql-fb's work on a database file this process holds (the engine lets no
// other process open it): the statements on attachments of this process,
// each committed; selects in isql-fb's list form where that can be given
// exactly.
std::string IsqlHere(const std::string& database, const std::string& sql) {
  std::string out;
  for (const std::string& statement : Statements(sql)) {
    const std::string upper = UpperCase(statement);
    // Every statement commits on its own, so a COMMIT in the script has nothing left to do.
    if (upper == "COMMIT" || upper == "COMMIT WORK") continue;
    if (upper.rfind("SELECT", 0) == 0) {
      std::string why;
      // IsqlListInProcess expects selects ended by ";", which Statements has removed.
      std::optional<std::string> text = IsqlListInProcess(database, statement + ";", &why);
      if (!text) ADD_FAILURE() << "not answered in this process (" << why << "): " << statement;
      out += text.value_or("");
      continue;
    }
    // A failed statement is reported and the rest of the script still runs.
    if (std::string error = ExecuteHere(database, statement); !error.empty())
      ADD_FAILURE() << "failed: " << statement << ": " << error;
  }
  return out;
}

}  // namespace

std::string Isql(const std::string& database, const std::string& sql) {
  InitFirebirdForTests();
  TempDir tmp;
  // SET LIST ON gives the "COLUMN value" form that IsqlListValues reads.
  std::string script = tmp.Write("input.sql", "SET LIST ON;\n" + sql + "\n");
  // -q quietens isql-fb, -b stops it at the first error, and -i reads the script from the file.
  const std::vector<std::string> argv = {"isql-fb", "-q", "-b", "-user", "SYSDBA", "-password", "masterkey", "-i",
                                         script, database};
  const std::string log = tmp / "output.txt";
  const TProcessResult r = RunProcess(argv, "", kToolTimeout, log);
  const std::string text = ReadFile(log);
  if (r.Succeeded()) return text;
  // A file this process has open embedded: only this process's engine may
  // open it, so the script runs here.
  if (text.find("Database already opened with engine instance") != std::string::npos && FileExists(database) &&
      text.find("After line 0 ") != std::string::npos)
    return IsqlHere(database, sql);
  ADD_FAILURE() << "isql-fb failed (" << r.exitCode << ", " << r.error << "): " << text;
  // On failure the output is still returned after the test failure is added.
  return text;
}

std::vector<std::string> IsqlListValues(const std::string& out) {
  std::vector<std::string> values;
  size_t pos = 0;
  // Each non-blank line gives one value: "NAME     Austria  " gives "Austria", and a bare "FILEID"
  // gives "".
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(pos, end - pos);
    // Past the last line, pos goes beyond the size and the loop ends.
    pos = end + 1;
    if (Trim(line).empty()) continue;
    size_t gap = line.find(' ');
    if (gap == std::string::npos) {
      values.push_back("");
      continue;
    }
    size_t start = line.find_first_not_of(' ', gap);
    values.push_back(start == std::string::npos ? "" : TrimRight(line.substr(start)));
  }
  return values;
}

std::vector<std::string> IsqlValues(const std::string& database, const std::string& sql) {
  InitFirebirdForTests();
  // KUVO_ISQL_CHECK is read once per process and counts as set when it is non-empty and not "0".
  static const bool check = [] {
    const char* v = getenv("KUVO_ISQL_CHECK");
    return v && *v && std::string(v) != "0";
  }();
  std::string why;
  std::optional<std::string> direct = IsqlListInProcess(database, sql, &why);
  if (!direct) {
    if (check) std::fprintf(stderr, "IsqlValues: isql-fb (%s): %s\n", why.c_str(), sql.c_str());
    return IsqlListValues(Isql(database, sql));
  }
  std::vector<std::string> values = IsqlListValues(*direct);
  if (check) {
    // In check mode isql-fb also runs on every in-process answer, so both texts are parsed and
    // compared value by value.
    std::vector<std::string> tool = IsqlListValues(Isql(database, sql));
    if (tool != values)
      ADD_FAILURE() << "IsqlValues differs from isql-fb for: " << sql << "\nin process: " << ::testing::PrintToString(values)
                    << "\nisql-fb:    " << ::testing::PrintToString(tool);
  }
  return values;
}

int StartServer(const std::string& stateDir) {
  InitFirebirdForTests();
  RunTool({"bash", kSource + "/scripts/firebird-server.sh", "start", stateDir});
  // The script writes the server's port to stateDir/port, and an unreadable port gives 0.
  return StrToIntDef(Trim(ReadFile(stateDir + "/port")), 0);
}

void StopServer(const std::string& stateDir) {
  RunTool({"bash", kSource + "/scripts/firebird-server.sh", "stop", stateDir});
}

int ServerPort() {
  // The server is started on the first call in the process and is not stopped here.
  static int port = StartServer(kWork + "/server");
  return port;
}

// The earlier log file name is kept and restored by the destructor.
LogCapture::LogCapture(const TempDir& dir) : file_(dir / "ext.log") {
  old_ = ApplicationLogger().FileName();
  ApplicationLogger().SetFileName(file_);
}

LogCapture::~LogCapture() { ApplicationLogger().SetFileName(old_); }

std::string LogCapture::Text() const { return ReadFile(file_); }

int LogCapture::Count(const std::string& text) const {
  std::string log = Text();
  int n = 0;
  // The search restarts one character after each match, so overlapping matches count: "aa" occurs
  // twice in "aaa".
  for (size_t pos = log.find(text); pos != std::string::npos; pos = log.find(text, pos + 1)) ++n;
  return n;
}

void ShutDownAttachment(TLocalDataSet& victim) {
  // The victim's own attachment id is read through the victim itself, so the killer deletes
  // exactly that attachment.
  auto q = victim.NewLocalQuery();
  q->SetSQLText("SELECT CURRENT_CONNECTION FROM RDB$DATABASE");
  q->Open();
  const std::string id = q->Fields(0).AsString();
  q.reset();
  // The killer is a second connection to the same path with the same account.
  TLocalDataSet killer;
  killer.SetDatabasePath(victim.DatabasePath());
  killer.SetAccount(victim.Account());
  ASSERT_TRUE(killer.Connect());
  ASSERT_TRUE(killer.ExecSQL("DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = " + id));
}

namespace {
// The refusal is an EDatabaseError thrown before the call is sent.
void RefuseTheCall() { throw EDatabaseError("the call was refused for the test"); }
}  // namespace

TRefusedDatabaseCalls::TRefusedDatabaseCalls() { SetDatabaseWaitHooks(&RefuseTheCall, nullptr); }

TRefusedDatabaseCalls::~TRefusedDatabaseCalls() { SetDatabaseWaitHooks(nullptr, nullptr); }

// Each test gets a fresh copy of the template, and a failed connect ends the test before its body
// runs.
void DbTest::SetUp() {
  path_ = FreshDatabase(dir_);
  db_ = Open(path_);
  ASSERT_TRUE(db_->Connect());
}

std::unique_ptr<TLocalDataSet> DbTest::Open(const std::string& path) {
  InitFirebirdForTests();
  auto db = std::make_unique<TLocalDataSet>();
  // An empty path means the test's own database; Open only sets the path, and the caller connects.
  db->SetDatabasePath(path.empty() ? path_ : path);
  return db;
}

}  // namespace kuvo::test
