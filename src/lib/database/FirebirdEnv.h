#pragma once
// The process environment of the Firebird client library.
//
// The embedded engine reads its configuration from the folder named by the
// variable FIREBIRD and keeps its shared lock files in FIREBIRD_LOCK. The
// project's own root (db/firebird: ServerMode = Classic, links to the system's
// plugins) lets several processes (the server, isql-fb, tests) open one
// database file at once; they must agree on FIREBIRD_LOCK to do so.
//
// Both variables are set once, before the first use of the client library.
// setenv is not thread-safe against getenv in other threads; the layer sets
// them under std::call_once before any connection opens.
#include <string>

namespace kuvo {

// Sets FIREBIRD and FIREBIRD_LOCK (creating the lock folder) unless the client
// library was used already. Empty arguments leave that variable as it is.
// Returns false when it came too late (the library was loaded) .
bool SetFirebirdEnvironment(const std::string& root, const std::string& lockDir);

// Called by the layer before its first connection: keeps variables that the
// process environment sets already, else uses FindFirebirdRoot() and
// DefaultFirebirdLockDir().
void EnsureFirebirdEnvironment();

// The project's Firebird root: <home>/db/firebird when it holds a
// firebird.conf, else the first db/firebird/firebird.conf found walking up
// from the program's folder; "" when there is none.
std::string FindFirebirdRoot();

// <home>/data/firebird-lock, a folder of this installation.
std::string DefaultFirebirdLockDir();

// Stops the client library's threads and the embedded engine; called once at
// the end of the process (after every connection was freed). Safe to call when
// the library was never used.
void ShutdownFirebird();

}  // namespace kuvo
