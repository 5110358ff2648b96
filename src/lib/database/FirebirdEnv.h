#pragma once
// The process environment of the Firebird client library.
//
// The embedded engine reads its configuration from the folder named by the
// variable FIREBIRD and keeps its shared lock files in FIREBIRD_LOCK. The
// project's own root (db/firebird: ServerMode = Classic, links to the system's
// plugins) lets several processes (the server, isql-fb, tests) open one
// database file at once; they must agree on FIREBIRD_LOCK to do so, which is
// why the lock folder belongs to the database file, not to a home.
//
// FIREBIRD is set once, before the client library starts; FIREBIRD_LOCK once,
// before the first attachment (the engine reads it then). setenv is not
// thread-safe against getenv in other threads; the layer sets them under its
// lock while the connections open one at a time.
#include <cstdint>
#include <string>

namespace kuvo {

// Sets FIREBIRD and FIREBIRD_LOCK (creating the lock folder) unless the client
// library was used already. Empty arguments leave that variable as it is.
// Returns false when it came too late (the library was loaded) .
bool SetFirebirdEnvironment(const std::string& root, const std::string& lockDir);

// Called by the layer before its first connection (databasePath: the
// database it opens, "" when unknown): keeps variables that the process
// environment sets already, else uses FindFirebirdRoot() and, for a database
// file, FirebirdLockDirFor(it), else DefaultFirebirdLockDir(). So every
// program that opens one file embedded shares that file's lock folder,
// wherever its home is.
void EnsureFirebirdEnvironment(const std::string& databasePath = "");

// The lock folder of a database file, one per folder of database files, in
// memory: <base>/<folder name>-<first 16 hex digits of the SHA-1 of the
// folder's full path, links resolved>, base kFirebirdLockBase when that is a
// folder (a tmpfs on Linux), else "firebird-lock" beside the file. The
// engine's lock files are sparse and mapped into memory: on the database's
// own filesystem a lock-table page touched when that filesystem is full has
// no block, and the process gets SIGBUS. In memory they never wait for a disk
// block, and every program and tool that opens the file finds the same
// folder (scripts/firebird-lock-dir.sh FILE prints it).
std::string FirebirdLockDirFor(const std::string& databaseFile);
// The memory-backed base folder of the lock folders.
inline constexpr const char* kFirebirdLockBase = "/dev/shm/kuvo-firebird-lock";

// Before a database file is opened embedded: "" when this process may open it
// (FIREBIRD_LOCK was given from outside, or is the file's lock folder), else
// why not (the process chose another file's lock folder, which the other
// programs on this file do not share).
std::string CheckEmbeddedLockDir(const std::string& databaseFile);

// Why a database could not be opened when the engine says another engine
// instance has it open (a Firebird server in Super mode holds each file for
// itself, and an engine in any other mode cannot open it then, nor can such a
// server open a file that embedded programs hold). For a local file the text
// names the process that holds it, from the kernel's list of file locks
// (/proc/locks); name as given to the client library.
std::string HeldDatabaseMessage(const std::string& name);

// Why an open of a database was refused, for the user (the log has the
// whole text): the file by its bare name, never the server's folders.
struct TDatabaseRefusal {
  enum class TKind : uint8_t {
    kNone,
    kHeldByServer,    // a server (or another engine) holds the file for itself
    kHeldEmbedded,    // a server cannot open a file that programs hold embedded
    kOtherLockFolder  // this process uses another file's lock folder
  };
  TKind kind = TKind::kNone;
  std::string file;     // the database file's bare name
  int64_t holder = 0;   // kHeldByServer: the holding process, 0 when unknown
};
// The refusal that HeldDatabaseMessage describes (kHeldByServer or
// kHeldEmbedded).
TDatabaseRefusal HeldDatabaseRefusal(const std::string& name);

// The project's Firebird root: <home>/db/firebird when it holds a
// firebird.conf, else the first db/firebird/firebird.conf found walking up
// from the program's folder, else the project's root of this build (so a
// home outside the project finds it too); "" when there is none.
std::string FindFirebirdRoot();
// The first db/firebird/firebird.conf walking up from program's folder.
std::string FindFirebirdRootAbove(const std::string& program);

// <home>/data/firebird-lock: the lock folder when the first connection is
// not to a database file.
std::string DefaultFirebirdLockDir();

// Stops the client library's threads and the embedded engine; called once at
// the end of the process (after every connection was freed). Safe to call when
// the library was never used.
void ShutdownFirebird();

}  // namespace kuvo
