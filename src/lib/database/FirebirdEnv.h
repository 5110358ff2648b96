#pragma once
// The process environment of the Firebird client library.
//
// The embedded engine reads its configuration from the folder named by the
// variable FIREBIRD and keeps its lock files in FIREBIRD_LOCK. The project's
// own root (db/firebird: ServerMode = Super, links to the system's plugins)
// makes the engine hold every database file it opens with an exclusive lock
// on the file itself, so one database file has at most one lock manager on
// the machine, whatever path, mount, namespace or tool reaches it: a second
// program or tool is refused ("Database already opened with engine instance,
// incompatible with current") and goes through a Firebird server instead.
//
// The lock files live in a folder this process makes for itself: a fresh
// folder of a unique name (mkdtemp: mode 0700, never one found ready-made,
// never reached through a link) in a base that nobody else can change it in
// (/dev/shm, else the home's data folder; FIREBIRD_LOCK from outside or
// SetFirebirdEnvironment names another base): a base, or a folder above it,
// that a user other than this one and root may rename or replace entries of
// is refused. The engine maps its lock files into memory and grows them
// without reserving their blocks; FirebirdReserve.cpp reserves them ahead
// of the engine's need, and what does not fit is refused.
//
// FIREBIRD is set once, before the client library starts; FIREBIRD_LOCK once,
// before the first attachment (the engine reads it then). setenv is not
// thread-safe against getenv in other threads; the layer sets them under its
// lock, in the first EnsureFirebirdEnvironment, which every open calls before
// it attaches.
#include <cstdint>
#include <chrono>
#include <string>

namespace kuvo {

// Sets FIREBIRD and makes the process's lock folder in lockBase unless the
// client library was used already. Empty arguments leave that choice to
// EnsureFirebirdEnvironment. Returns false when it came too late (the
// library was loaded).
bool SetFirebirdEnvironment(const std::string& root, const std::string& lockBase);

// Called by the layer before its first connection (databasePath: the
// database it opens, "" when unknown): keeps a FIREBIRD that the process
// environment sets, else uses FindFirebirdRoot(); for a database file, makes
// the process's lock folder (FIREBIRD_LOCK from the environment names its
// base) unless that was done.
void EnsureFirebirdEnvironment(const std::string& databasePath = "");

// The base folders of the lock folders, tried in this order when nothing
// names another: memory first (a tmpfs on Linux), then the home's data
// folder. The lock folder's name is "<kFirebirdLockPrefix><uid>-<random>".
inline constexpr const char* kFirebirdLockBase = "/dev/shm";
inline constexpr const char* kFirebirdLockPrefix = "kuvo-firebird-";

// Before a database file is opened embedded (called in that database's
// open turn): "" when the lock folder is there and the blocks of the lock
// files the engine maps for this file are reserved (for one attachment more
// than it has), else why not, for the log: the folder, the room it has and
// needs, and what to do.
std::string PrepareEmbeddedOpen(const std::string& databaseFile);

// The embedded attachments of the process, counted per database file:
// noted once an embedded open succeeded (the reserve, which the engine's
// first open of a file cuts back, is topped up then), forgotten before the
// attachment is detached or released. Unknown attachments are ignored.
void NoteEmbeddedAttachment(const void* attachment, const std::string& databaseFile);
void ForgetEmbeddedAttachment(const void* attachment);

// Before a statement on an embedded attachment that may read the engine's
// monitoring tables (MON$...): every attachment of the file then writes its
// state into the engine's monitoring area. "" when the blocks for that are
// reserved, else why not, for the log; the caller then does not run it.
std::string PrepareMonitoringSnapshot(const std::string& databaseFile);

// Why a database could not be opened when the engine says another engine
// instance has it open (a Firebird server in Super mode holds each file for
// itself, and so does a program with the file open embedded; an engine
// cannot open it then, nor can such a server open a file that a program
// holds). For a local file the text names the process that holds it, from
// the kernel's list of file locks (/proc/locks), its program, and for a
// program of this project its home, with the remedy; name as given to the
// client library. (HeldDatabase.cpp)
std::string HeldDatabaseMessage(const std::string& name);

// Why an open of a database was refused, for the user (the log has the
// whole text): the file by its bare name, never the server's folders.
struct TDatabaseRefusal {
  enum class TKind : uint8_t {
    kNone,
    kHeldByServer,    // a Firebird server holds the file for itself (holder 0: a holder not told apart)
    kHeldByProgram,   // another program has the file open embedded
    kHeldEmbedded,    // a server cannot open a file that programs hold embedded
    kLockFolder,      // the lock folder cannot be made or has no room for the file's lock files
    kLoginRefused,    // the server refused the account of the settings
    kShortOfMemory    // the process had too little memory to open it: the database was not asked
  };
  TKind kind = TKind::kNone;
  std::string file;     // the database file's bare name
  int64_t holder = 0;   // kHeldByServer, kHeldByProgram: the holding process, 0 when unknown
  std::string program;  // kHeldByProgram: the file name of its program
  // kLoginRefused: from when the account is sent to the server again (the
  // end of the hold-off after the server's refusal, rounded up to the second)
  std::chrono::system_clock::time_point retryAt{};
};
// The refusal that HeldDatabaseMessage describes (kHeldByServer,
// kHeldByProgram or kHeldEmbedded).
TDatabaseRefusal HeldDatabaseRefusal(const std::string& name);

// The project's Firebird root: <home>/db/firebird when it holds a
// firebird.conf, else the first db/firebird/firebird.conf found walking up
// from the program's folder, else the project's root of this build (so a
// home outside the project finds it too); "" when there is none.
std::string FindFirebirdRoot();
// The first db/firebird/firebird.conf walking up from program's folder.
std::string FindFirebirdRootAbove(const std::string& program);

// Stops the client library's threads and the embedded engine, then removes
// the process's lock folder; called once at the end of the process (after
// every connection was freed). Safe to call when the library was never used.
void ShutdownFirebird();

}  // namespace kuvo
