#pragma once
// Per-user entries in the table uprofile: named blobs per user id (EUSERS
// uid) and type, an entry identified by (uid, uptype, upname). New rows take
// their key from the generator GEN_uprofile.
//
// Failures are reported by the results and logged. The functions keep no
// state; they run on the calling session's connection (or a private one).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kuvo {

class TFullQuery;
class TLocalDataSet;
class TTransaction;

// A full query on uprofile with the generated statements of the table (no
// refresh), except that posting an inserted or edited row runs
// "UPDATE OR INSERT ... MATCHING (uid, uptype, upname)": the entry's
// identity, not its key, decides which row is written. nullptr without a
// connection or when building the statements fails.
std::unique_ptr<TFullQuery> NewUserProfileQuery(TLocalDataSet* connection);

// Stores content as the entry (userId, upType, fileName without folder):
// updates the entry written with exactly that name, or inserts one. Runs in
// the caller's edit when one runs (neither committed nor rolled back here),
// else in an edit of its own. privateConnection: on a new connection to the
// same database. A conflict with another session's uncommitted write of
// the entry (logouts of one user at once) is tried again, up to 7 times,
// each after a random pause of 25 ms to at most 400 ms (in the caller's
// edit: the statement alone). False (logged) when the connection is not
// open or anything fails, also the last retry; nothing is written then.
bool WriteUserProfile(TLocalDataSet* connection, int32_t userId, const std::string& content,
                      const std::string& fileName, int32_t upType, bool privateConnection);

// Called before the retry of a conflicting write (tests); empty: nothing.
void SetUserProfileRetryHookForTesting(std::function<void()> hook);

// True when an entry (userId, upType, name in any letter case) exists; its
// content is then appended to *content (when given). Errors give false
// (logged).
bool ReadUserProfile(TLocalDataSet* connection, int32_t userId, std::string* content, const std::string& name,
                     int32_t upType);

// The entry (userId, upType, name in any letter case) as one version of it:
// outside the caller's edit the read runs in a snapshot transaction of its
// own, so another session replacing the entry meanwhile cannot take its
// blob away under the read. Found: *content (when given) gets the content
// appended; Absent: there is no entry; Failed: the read did not complete
// (logged), which must never be taken for "no entry".
enum class TProfileRead { Found, Absent, Failed };
TProfileRead ReadUserProfileEntry(TLocalDataSet* connection, int32_t userId, std::string* content,
                                  const std::string& name, int32_t upType);

// Reads the entry (userId, upType, fileName without folder; "" when there is
// none), lets change rewrite the content and stores the result: the entry's
// row is locked first (SELECT ... WITH LOCK), so what is written is the
// stored content with this change only. Outside the caller's edit it runs
// in a read-committed transaction of its own that never waits for a lock,
// and commits at its end. Stores of one entry in this process take turns:
// one store writes its change and those of the stores that came meanwhile
// in one transaction (change may then run on that store's thread, while
// this call waits; each change runs on the content as the ones before it
// left it), the others wait outside the database for it. A store that
// meets another's in the database (a store of another program on the same
// database) ends its transaction and tries again after a random pause of
// 25 ms to at most 400 ms, until the request time-out. Inside the caller's
// edit it runs there (UpdateUserProfileIn), neither committed nor rolled
// back. *stored (when given) gets the content written. False (logged) when
// the read or the write fails or the time-out came first: nothing is
// written then.
bool UpdateUserProfile(TLocalDataSet* connection, int32_t userId, const std::string& fileName, int32_t upType,
                       const std::function<void(std::string& content)>& change, std::string* stored = nullptr);

// The parameters of a transaction in which stores of entries wait for each
// other: read committed, waiting for another transaction's lock at most a
// whole second less than the request time-out (no wait when that leaves
// none). Only for threads that no share of workers in the database counts
// (the stop's batch): a counted worker that waits holds a place that the
// lock's holder may need.
std::vector<std::string> UserProfileStoreParams();

// The store of UpdateUserProfile inside a transaction the caller runs (on
// its connection) and ends: for several entries in one transaction (the
// caller takes them in an order of uid, so that two such callers never
// wait for each other in a ring), started with UserProfileStoreParams() to
// wait for other stores. Raises EDatabaseError; a failed store leaves the
// transaction running without its statements.
void UpdateUserProfileIn(TTransaction& transaction, int32_t userId, const std::string& fileName, int32_t upType,
                         const std::function<void(std::string& content)>& change);

}  // namespace kuvo
