#pragma once
// Who holds a lock row, and the removal of rows that an earlier run of this
// home left behind.
//
// A session's lock rows name "<session UID>@<run token>". The run token of a
// process that claimed its home is "<home id>.<random>": the home id is a
// random id kept in <data folder>/lock-owner-id (made on the first start and
// renewed when the file names another folder, so a copied home gets its own),
// the random part tells the runs of one home apart. A process that did not
// claim a home (a second run of a home that is running already, a tool, a
// test) uses "x<random>", which no home's clean-up matches.
//
// The claim is an exclusive advisory lock (flock) on the id file, held until
// the process ends, so a home's clean-up runs only while no other run of that
// home lives. Programs of other homes on the same database have other home
// ids and never lose their rows to it.
#include <string>
#include <vector>

namespace kuvo {

// Reads or makes the home id in dataDir and takes the claim. True when this
// process holds it (also on a second call). Must come before the first
// ProcessLockToken() to take effect; false afterwards, and false (logged)
// when the file cannot be used or another process holds it.
bool ClaimHomeLockOwner(const std::string& dataDir);

// The run token of this process, fixed at the first call.
std::string ProcessLockToken();

// The home id of the claim; "" without one.
std::string ClaimedHomeId();

// Deletes the lock rows of earlier runs of the claimed home (owners
// "...@<home id>.<any run>") from the database at databasePath, in a
// transaction of its own. Does nothing without a claim. The number of rows
// removed; -1 on an error (logged).
int RemoveLocksOfEarlierRuns(const std::string& databasePath);

// The databases named by the settings file (section Location,
// DataBaseProduction and DataBaseDemo): a connection string as written, a
// relative file path taken from home; empty and repeated entries left out.
std::vector<std::string> ConfiguredDatabases(const std::string& confFile, const std::string& home);

// At the program's start: ClaimHomeLockOwner(GetAppDataDir()), then
// RemoveLocksOfEarlierRuns for every configured database; one log line per
// database that had rows removed.
void ReleaseLocksOfEarlierRuns();

}  // namespace kuvo
