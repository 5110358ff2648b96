#pragma once
// Which users a user may see through its groups: the members of the groups
// below the user's groups (utype 20) and below every group those belong to,
// as far as they are users listed through groups (utype 22).
//
// Every id reaches the database as a bound parameter. Failures (no
// connection, a lost database) give an empty visible list and a log line,
// so that no uid is visible.
#include <cstdint>
#include <string>

#include "StringList.h"

namespace kuvo {

class TLocalDataSet;

// How many group ids one visibility statement names at most (the database
// takes longer lists in several statements).
inline constexpr size_t kVisibilityGroupsPerQuery = 500;

// Fills list with the uids (as texts) that userId may see, ordered by their
// parent and name; loadedFor := userId, also after a failure.
void LoadVisibleUsers(TLocalDataSet* connection, int32_t userId, TStringList& list, int32_t& loadedFor);
// True when every uid of the comma-separated uidList is visible to userId;
// false for an empty uidList. The visible list is loaded into list first
// unless loadedFor says it holds userId's already.
bool AreUsersVisible(TLocalDataSet* connection, int32_t userId, const std::string& uidList,
                     int32_t& loadedFor, TStringList& list);

}  // namespace kuvo
