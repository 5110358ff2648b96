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

namespace kuvo {

class TFullQuery;
class TLocalDataSet;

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

// True when an entry (userId, upType, name in any letter case) exists; its
// content is then appended to *content (when given). Errors give false
// (logged).
// Called before the retry of a conflicting write (tests); empty: nothing.
void SetUserProfileRetryHookForTesting(std::function<void()> hook);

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
// none), lets change rewrite the content and stores the result, reading and
// writing in one snapshot transaction of its own (inside the caller's edit
// when one runs): what is written is the stored content with this change
// only. When another session stored the entry since the read (logouts of one
// user at once), the whole step runs again on the new content, with the
// pauses of WriteUserProfile. False (logged) when the read or the write
// fails: nothing is written then.
bool UpdateUserProfile(TLocalDataSet* connection, int32_t userId, const std::string& fileName, int32_t upType,
                       const std::function<void(std::string& content)>& change);

}  // namespace kuvo
