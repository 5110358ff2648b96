#pragma once
// Who holds a lock row, and the removal of rows that an earlier run of this
// home left behind.
//
// A session's lock rows name "<session UID>@<run token>". The run token of a
// process that claimed its home is "<home id>.<random>": the home id is a
// random id kept in <data folder>/lock-owner-id (made on the first start and
// renewed when the file names another folder or another machine, so a copied
// home gets its own), the random part tells the runs of one home apart. A
// process that did not claim a home (a second run of a home that is running
// already, a tool, a test) uses "x<random>", which no home's clean-up
// matches.
//
// The claim is an exclusive advisory lock (flock) on the id file, held until
// the process ends, so a home's clean-up runs only while no other run of that
// home on this machine lives. The id file also names the machine (its
// machine id and host name): a home copied to another machine at the same
// path (cp -a, an image) makes a new id there, so programs of other homes on
// the same database have other home ids. The clean-up itself removes only
// rows whose attachment the database no longer lists, so it never takes a
// live program's form, also not that of a copy that kept the id (an image
// that kept the machine id and host name) and reaches the server from the
// same address.
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace kuvo {

// Why a claim was not taken because another process holds it.
struct THomeClaimHeld {
  bool held = false;  // another process held the claim to the end of the wait
  pid_t pid = 0;      // that process; 0 when the kernel does not name it
  std::string file;   // the claim's file
  std::string error;  // why the claim's file cannot be used ("" when it can, or it is held)
};

// Reads or makes the home id in dataDir and takes the claim. True when this
// process holds it (also on a second call). Must come before the first
// ProcessLockToken() to take effect; false afterwards, and false (logged)
// when the file cannot be used or another process holds it. When another
// process holds it, waits up to waitMs for it to end (a run of this home
// that is still ending), calling onWait once first; a claim still held
// then fills *held when given (and is not logged: the logs are the other
// program's), and so does a claim file that cannot be opened or written
// (its error says why; not logged either: the caller says it).
bool ClaimHomeLockOwner(const std::string& dataDir, int waitMs = 0,
                        const std::function<void()>& onWait = {}, THomeClaimHeld* held = nullptr);

// The run token of this process, fixed at the first call.
std::string ProcessLockToken();

// This machine as the id file names it: "<machine id> <host name>" (the
// machine id from /etc/machine-id, else /var/lib/dbus/machine-id), one line.
std::string MachineIdentity();
// Tests: the text MachineIdentity() gives from now on ("" restores the real
// one); before ClaimHomeLockOwner.
void SetMachineIdentityForTesting(const std::string& identity);

// The home id of the claim; "" without one.
std::string ClaimedHomeId();

// Deletes the lock rows of earlier runs of the claimed home (owners
// "...@<home id>.<any run>") whose attachment no longer exists in the
// database at databasePath, in a transaction of its own. A row whose
// attachment is still listed stays, whatever process or address it names:
// the database knows its attachments, this machine does not know another's
// processes. Rows without an attachment, and rows of another database user
// unless this one is SYSDBA, stay; the latter are logged, one line per
// database user, with what the administrator does about them. Does nothing
// without a claim. The number of rows removed; -1 on an error (logged).
int RemoveLocksOfEarlierRuns(const std::string& databasePath);

// The databases named by the settings file (section Location,
// DataBaseProduction and DataBaseDemo): a connection string as written, a
// relative file path taken from home; empty and repeated entries left out.
std::vector<std::string> ConfiguredDatabases(const std::string& confFile, const std::string& home);

// At the program's start: ClaimHomeLockOwner(GetAppDataDir()), waiting up to
// kHomeClaimWait for a run of this home that is still ending (said on
// stderr), then RemoveLocksOfEarlierRuns for every configured database; one
// log line per database that had rows removed, and one per database whose
// rows of earlier runs this run cannot judge (held under another database
// user). The program takes the claim before (Program.cpp), and never goes
// on without it while another process holds it.
void ReleaseLocksOfEarlierRuns();
inline constexpr int kHomeClaimWaitMs = 15000;
// The same wait when the home's lock file did not say that its program was
// stopping: the claim of a program that has ended goes with its process.
inline constexpr int kHomeClaimShortWaitMs = 1000;

// At the program's stop, once no request runs any more: deletes every lock
// row of this run (owners "...@<run token>") in each configured database, one
// statement per database, before the sessions log out one by one. Nothing
// when this process never handed out its run token. The number of rows
// removed; -1 when a database could not be reached (logged; its path is
// added to `failed` when given, and to `unknown` as well when the release
// lost its connection on the way, so that its rows may be gone).
// A database where no lock row of this process may remain is not asked
// (LockRowsOfThisProcessMayRemain).
int ReleaseLocksOfThisRun(std::vector<std::string>* failed = nullptr, std::vector<std::string>* unknown = nullptr);
// Whether a lock row that this process asked for may still be in database
// (any database for ""): one taken and not yet removed, or one whose call
// got no answer. A database is known by its name, or as the same local file.
bool LockRowsOfThisProcessMayRemain(const std::string& database = "");

}  // namespace kuvo
