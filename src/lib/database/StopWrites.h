#pragma once
// The database rows of the sessions' logouts at the program's stop (the
// journal's logout rows, the users' settings), written together per
// database.
//
// A stop gives the sessions' database work a few seconds in all (the stop's
// database bound). Logging out one by one, each session in transactions of
// its own, the logouts overran it on a slow link or a busy disk, and what the
// bound cut off was lost. So from the stop signal on (OpenStopWrites) a
// logout hands its rows to this batch instead of writing them; once no
// request runs any more the program hands over the rows of the sessions
// still open, which also lend their open connections, and writes the batch
// (WriteStopWrites); those of the sessions with no request under way are
// written from the signal on, beside the requests (WriteStopWritesSoFar).
// Per database the rows are shared out among a number of
// connections that write at once: lent connections (no new attachment to
// wait for, and the process opens its attachments one at a time), else a
// few new ones. Each connection commits its share in parts, so that what
// the bound cuts off is the part under way, never what was written before
// it; and the rows of a session's logout (its settings, its journal row)
// are written in one transaction, where the changes of one settings entry
// (the logouts of one user) are one store of the entry, so that a cut loses
// whole logouts. A connection found lost (before the batch or during
// a part) gives way to a new attachment, on which the part is written again
// while the stop's database bound lasts: the server rolled the part back
// with the old one. A row that is not written (the database cannot be
// reached, a write fails, the bound cuts the batch off) is reported to its
// `lost` callback, which logs it; a row whose commit got no answer (the
// bound ended the call in flight, the link went down) may be stored or not,
// and is reported to its `unknown` callback.
//
// Also the stop's word to the logouts about form locks: once the stop has
// removed every lock row of this run from a database
// (ReleaseLocksOfThisRun), the logouts on it leave their lock rows alone
// (SetStopReleasedLocks).
//
// Thread-safe; process-wide (one stop per process).
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "LocalDataSet.h"
#include "Transaction.h"

namespace kuvo {

// A user's settings entry (see UserProfile.h).
struct TStopEntry {
  int32_t uid = 0;
  std::string name;
  int32_t type = 0;
  bool operator==(const TStopEntry&) const = default;
};

struct TStopWrite {
  std::string database;  // the session's database: a file or a connection string
  TDatabaseAccount account;
  // A connection writes its rows in the order of their keys, and the rows
  // of whole logouts of one non-empty key in one transaction: a user's
  // logouts (its settings entry, which two of its sessions may both change,
  // stored once for the logouts of a transaction, and their journal rows),
  // and entries locked in one order by every writer (StopWriteKeyOfUser:
  // the order of uid that UpdateUserProfileIn asks for). The changes of an
  // entry apply in the order they came within a transaction; logouts of one
  // key in several transactions may be stored in any order.
  std::string key;
  // Runs inside the batch's transaction on a connection to `database`
  // (started with UserProfileStoreParams()); throws when it fails. Not run
  // for a row with a `change`.
  std::function<void(TTransaction&)> write;
  // Called (on any thread, once) when the row was not written, with why.
  std::function<void(const std::string& why)> lost;
  // A change of a settings entry instead of `write`. The rows of one key
  // that change one entry are one store (UpdateUserProfileIn): the entry is
  // read once under its row lock, each row's change applied to its content
  // in the order the rows came, and written once; they are written or lost
  // together.
  TStopEntry entry{};
  std::function<void(std::string& content)> change{};
  // Called (on any thread, once) instead of `lost` when the commit of the
  // row's transaction got no answer: whether the row is stored is not
  // known. Nothing is said of such a row without it (the figures count it).
  std::function<void(const std::string& why)> unknown{};
  // The rows of one session's logout (of one key) share a number
  // (NewStopLogout; 0: a row of its own): they are written in one
  // transaction, or lost together.
  uint64_t logout = 0;
  // Instead of `write`: a statement prepared once per transaction of the
  // batch (the first row of the part that has it) and executed for each such
  // row after `bind` set its parameters; throws when it fails.
  std::string sql{};
  std::function<void(TLocalQuery&)> bind{};
};

// A number for the rows of one logout, never given before.
uint64_t NewStopLogout();

// An open connection that a session lends to the batch. run(body) runs body
// on it while the session keeps it (under the session's lock) and returns
// true; false, without running body, when the session no longer has it or
// it runs a transaction of the session's. The lender lives until
// WriteStopWrites has returned.
struct TStopConnection {
  std::string database;
  TDatabaseAccount account;
  std::function<bool(const std::function<void(TLocalDataSet&)>& body)> run;
};

// The key of the rows that change the settings entry of uid: keys of two
// users are in the order of their uids.
std::string StopWriteKeyOfUser(int32_t uid);

// The stop has begun: from now on logouts hand their rows over.
void OpenStopWrites();
// Whether AddStopWrite takes rows.
bool StopWritesOpen();
// Takes the row for the batch; false when the batch is not open (before the
// stop, or after it was written): the caller writes the row itself.
bool AddStopWrite(TStopWrite write);
// Takes a lent connection while the batch is open; false otherwise.
bool LendStopConnection(TStopConnection connection);

// The stop removed every lock row of this run from the configured
// databases but `failed` (those it could not reach, named as the settings
// name them); of those, the release on `unknown` got no answer to its
// delete or commit (its rows may be gone). Never undone.
void SetStopReleasedLocks(std::vector<std::string> failed, std::vector<std::string> unknown = {});
// The stop's release of this run's lock rows on `database` got no answer:
// whether they are gone is not known.
bool StopReleaseNotKnown(const std::string& database);
// The stop removed this run's lock rows from `database` (a session's
// database; "" for a session without one).
bool StopReleasedLocks(const std::string& database);
// `database` is one of `paths`: the same name, or the same local file by
// another name (a link, "./").
bool DatabaseAmong(const std::string& database, const std::vector<std::string>& paths);

// What the batch's rows came to: each row is counted once.
struct TStopWritesResult {
  int written = 0;  // committed
  int lost = 0;     // not stored (rolled back, refused, or never asked)
  int unknown = 0;  // their commit got no answer
};
// Closes the batch and writes its rows: per database (and account) on one
// connection per kStopWritesPerConnection writes (the changes of one entry
// in a part count once), at most kStopWriteConnections at once (at most
// kStopNewConnections new ones where none was lent). Each connection
// commits its share in parts of at most kStopWritesPerCommit writes (the
// logouts of one user with their one store of its settings, up to
// kStopWritesPerStore writes, or a logout with more, are a part of their
// own), and while the program stops a part also ends once it has run a
// quarter of the time left to the stop's database deadline at its start.
// The logouts of one user that would not all be written before that
// deadline are cut between two of them: those that fit are stored (one
// store of their settings) in the part, the rest in the next. A part that does not commit loses its rows alone; a write that
// fails loses the logouts written with it (of its key, in one store of an
// entry) alone, and the part is written again without them; a connection
// found lost (also by a commit the client could not send) is opened anew,
// at most kStopReopens times per connection, and its part written again;
// an open that fails is tried again after a pause while the bound lasts.
// The connections found lost open anew side by side. Waits for the
// writings of WriteStopWritesSoFar under way; counts and logs theirs too:
// one log line per database with the figures. Never throws.
TStopWritesResult WriteStopWrites();
// Writes the rows handed over so far, as WriteStopWrites does, while the
// batch stays open for the rest (the logouts of sessions whose requests
// are still under way): several may run at once, and beside
// WriteStopWrites. Their figures go to WriteStopWrites's. Never throws.
void WriteStopWritesSoFar();
inline constexpr int kStopWriteConnections = 32;
inline constexpr int kStopNewConnections = 4;
inline constexpr int kStopWritesPerConnection = 4;
inline constexpr int kStopWritesPerCommit = 16;
inline constexpr int kStopWritesPerStore = 32;
inline constexpr int kStopReopens = 8;
// A failed open of the batch (and of the stop's release of this run's lock
// rows) is tried again after this pause, while the stop's database bound
// lasts, at most kStopOpenTries times.
inline constexpr std::chrono::milliseconds kStopOpenPause{200};
inline constexpr int kStopOpenTries = 40;

}  // namespace kuvo
