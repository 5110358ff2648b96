#pragma once
// Fresh databases for tests: a template made once per build by
// scripts/create-db.sh (schema and sample data, asynchronous writes), copied
// into each test's folder; isql-fb to look at what the layer wrote; and the
// private Firebird server of scripts/firebird-server.sh for the remote path.
//
// Every process of a test run (test processes, isql-fb, the server) uses the
// project's Firebird root (Super mode: one process at a time opens a file
// embedded) and makes its lock folder in one base folder in the build tree;
// tests where several processes share a file reach it through the server.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "LocalDataSet.h"
#include "TempDir.h"

namespace kuvo::test {

// The program's folder in the build tree for the template database and the
// lock files; each test program defines it (tests/CMakeLists.txt,
// kuvo_db_test_folder).
extern const char kDbTestFolder[];

// Sets FIREBIRD and makes this process's lock folder (FIREBIRD_LOCK, for
// its children too); called by every helper below.
void InitFirebirdForTests();

// A copy of the template database in dir ("<dir>/test.fdb").
std::string FreshDatabase(const TempDir& dir, const std::string& name = "test.fdb");

// Runs sql (statements ended by ";") with isql-fb on database (a path or
// connection string). Output in list form ("COLUMN value" lines). Fails the
// test when isql-fb fails.
std::string Isql(const std::string& database, const std::string& sql);
// The values of every selected column, in order, as isql-fb's list-form
// output of the selects in sql gives them; a null reads "<null>". Answered
// in-process (IsqlListInProcess) where that gives isql-fb's text exactly,
// else by isql-fb. With KUVO_ISQL_CHECK=1 in the environment every answer
// in-process is compared with isql-fb's (a test failure when they differ)
// and each call left to isql-fb says why on stderr.
std::vector<std::string> IsqlValues(const std::string& database, const std::string& sql);
// The values of list-form output: per line, the text after the column name
// (right-trimmed), "" for a line without one; blank lines skipped.
std::vector<std::string> IsqlListValues(const std::string& listOutput);
// isql-fb's list-form output of sql (selects only, ended by ";") as read
// through an attachment of this process's own, in one read-only snapshot, as
// SYSDBA; nothing (and why) when it cannot be given exactly.
std::optional<std::string> IsqlListInProcess(const std::string& database, const std::string& sql,
                                             std::string* why = nullptr);

// A script split at its terminator outside quotes: ";", or with
// followSetTerm what a "SET TERM" sets (the SET TERM statements themselves
// left out).
struct TSqlScript {
  std::vector<std::string> statements;  // as written, untrimmed, empty ones kept
  std::string rest;                     // the text after the last terminator
  bool openQuote = false;               // a quote that does not end
  bool comment = false;                 // "--" or "/*" outside quotes
};
TSqlScript SplitSqlScript(const std::string& sql, bool followSetTerm);

// The private server: started on first use (or by the CTest fixture), its
// port; state in the build tree.
int ServerPort();
// A private server of its own in stateDir, for tests that stop it.
int StartServer(const std::string& stateDir);
void StopServer(const std::string& stateDir);

// Sends the extended log to a file of the test while it lives.
class LogCapture {
 public:
  explicit LogCapture(const TempDir& dir);
  ~LogCapture();
  std::string Text() const;
  // How often text occurs in the log.
  int Count(const std::string& text) const;

 private:
  std::string file_;
  std::string old_;
};

// Ends victim's attachment from another connection (DELETE FROM
// MON$ATTACHMENTS), as an administrator or a database shutdown would: its
// next call fails with "connection shutdown".
void ShutDownAttachment(TLocalDataSet& victim);

// While it lives, every database call of the process is refused before it
// is sent (as when the workers' share of the database is taken): a failed
// call that is no loss of the connection, so nothing runs it again.
class TRefusedDatabaseCalls {
 public:
  TRefusedDatabaseCalls();
  ~TRefusedDatabaseCalls();
  TRefusedDatabaseCalls(const TRefusedDatabaseCalls&) = delete;
  TRefusedDatabaseCalls& operator=(const TRefusedDatabaseCalls&) = delete;
};

// A connected layer over a fresh database in the test's folder.
class DbTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // Opens a connection to path (default: the test's database).
  std::unique_ptr<TLocalDataSet> Open(const std::string& path = "");

  TempDir dir_;
  std::string path_;
  std::unique_ptr<TLocalDataSet> db_;
};

}  // namespace kuvo::test
