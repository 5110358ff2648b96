/*
 * Works out the uids a user may see. UserGroups collects the user's direct groups and their parent
 * groups, AddVisibleRows queries the users below one slice of those groups, and LoadVisibleUsers
 * joins the slices into list. AreUsersVisible reuses that list while loadedFor equals the user id,
 * so callers must keep list and loadedFor together between calls.
 */
#include "GroupVisibility.h"

#include <algorithm>
#include <memory>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "AppLog.h"
#include "DatabaseError.h"
#include "LocalDataSet.h"
#include "LocalQuery.h"
#include "StrUtils.h"

namespace kuvo {

namespace {

// One result row; parent holds 0 when parentNull is set, and rows are compared only for the sort
// and duplicate removal after several statements.
struct TVisibleRow {
  bool parentNull;
  int32_t parent;
  std::string name;
  int32_t uid;
  // The order of "ORDER BY u.uidparent, u.uname" (nulls first).
  bool operator<(const TVisibleRow& o) const {
    // Rows with a null parent sort before all others; two such rows fall through to compare parent
    // (both 0), then name, then uid.
    if (parentNull != o.parentNull) return parentNull;
    // uid as the last key makes the order total, so std::unique after the sort drops only rows
    // equal in all four fields.
    return std::tie(parent, name, uid) < std::tie(o.parent, o.name, o.uid);
  }
  bool operator==(const TVisibleRow& o) const {
    return std::tie(parentNull, parent, name, uid) == std::tie(o.parentNull, o.parent, o.name, o.uid);
  }
};

// The user's groups, each followed by the groups it belongs to, without
// repeats, in the order found.
std::vector<int32_t> UserGroups(TLocalDataSet& connection, int32_t userId) {
  std::vector<int32_t> direct;
  {
    std::unique_ptr<TLocalQuery> query = connection.NewLocalQuery();
    query->SetSQLText(
        "SELECT u.uidp FROM uinherit u  JOIN eusers s ON u.uidp = s.uid  WHERE u.uid = :uid  AND s.utype = 20");
    query->ParamByName("uid").SetAsInteger(userId);
    // Only parent rows whose eusers entry has utype 20 count as direct groups.
    for (query->Open(); !query->Eof(); query->Next()) direct.push_back(query->Fields(0).AsInteger());
  }
  std::vector<int32_t> groups;
  std::unordered_set<int32_t> seen;
  // Keeps the first occurrence only: direct groups 5 and 7 that both have parent 9 give 5, 9, 7.
  auto add = [&](int32_t id) {
    if (seen.insert(id).second) groups.push_back(id);
  };
  std::unique_ptr<TLocalQuery> parents = connection.NewLocalQuery();
  parents->SetSQLText("SELECT id_group, id_parent FROM u_p_groups_parent(:gid)");
  for (int32_t group : direct) {
    add(group);
    // The same query is reused for every group, so it is closed before the parameter is bound anew
    // and reopened.
    parents->Close();
    parents->ParamByName("gid").SetAsInteger(group);
    // Parents found here are added but not looked up again in this loop.
    for (parents->Open(); !parents->Eof(); parents->Next()) add(parents->FieldByName("id_parent").AsInteger());
  }
  return groups;
}

// The visible users below groups[begin, end).
void AddVisibleRows(TLocalDataSet& connection, const std::vector<int32_t>& groups, size_t begin, size_t end,
                    std::vector<TVisibleRow>& rows) {
  std::string names;
  // Placeholders are numbered from 0 within the slice: begin 500 and end 503 give ":G0, :G1, :G2",
  // so ids never enter the SQL text.
  for (size_t i = begin; i < end; ++i) names += (i > begin ? ", :G" : ":G") + std::to_string(i - begin);
  std::unique_ptr<TLocalQuery> query = connection.NewLocalQuery();
  query->SetSQLText(
      " SELECT DISTINCT u.uname, u.uid, u.uidparent  FROM uinherit p  LEFT JOIN uinherit r ON p.uid = r.uidp  "
      "LEFT JOIN eusers u ON u.uid = r.uid  WHERE   p.uidp in ( " + names + ") " +
      "  AND u.utype = 22 ORDER BY u.uidparent, u.uname ");
  for (size_t i = begin; i < end; ++i) query->ParamByName(std::string("G").append(std::to_string(i - begin))).SetAsInteger(groups[i]);
  for (query->Open(); !query->Eof(); query->Next()) {
    TField& parent = query->FieldByName("uidparent");
    // A null uidparent is stored as parentNull with parent 0.
    rows.push_back({parent.IsNull(), parent.IsNull() ? 0 : parent.AsInteger(), query->FieldByName("uname").AsString(),
                    query->FieldByName("uid").AsInteger()});
  }
}

}  // namespace

void LoadVisibleUsers(TLocalDataSet* connection, int32_t userId, TStringList& list, int32_t& loadedFor) {
  list.Clear();
  // loadedFor is set before anything can fail, so after a failure the empty list counts as loaded
  // for userId and is not retried until the user id changes.
  loadedFor = userId;
  try {
    if (!connection) throw EDatabaseError("the session has no database connection");
    if (!connection->Connect()) throw EDatabaseError("the database cannot be opened");
    const std::vector<int32_t> groups = UserGroups(*connection, userId);
    std::vector<TVisibleRow> rows;
    // Slices of kVisibilityGroupsPerQuery: 1200 groups run statements for [0,500), [500,1000) and
    // [1000,1200); no groups run none and leave the list empty.
    for (size_t begin = 0; begin < groups.size(); begin += kVisibilityGroupsPerQuery)
      AddVisibleRows(*connection, groups, begin, std::min(groups.size(), begin + kVisibilityGroupsPerQuery), rows);
    // One statement already returns distinct rows in its ORDER BY order, so sorting is needed only
    // when several result sets were appended.
    if (groups.size() > kVisibilityGroupsPerQuery) {
      // Several statements: one ordered list without repeats, as one would give.
      std::sort(rows.begin(), rows.end());
      rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    }
    for (const TVisibleRow& row : rows) list.Add(std::to_string(row.uid));
  } catch (...) {
    // Rows added before the failure are discarded.
    list.Clear();
    LogCurrentAppError("LoadVisibleUsers");
  }
}

bool AreUsersVisible(TLocalDataSet* connection, int32_t userId, const std::string& uidList, int32_t& loadedFor,
                     TStringList& list) {
  if (loadedFor != userId) LoadVisibleUsers(connection, userId, list, loadedFor);
  // Checked after the reload, so an empty uidList still loads the list for userId.
  if (uidList.empty()) return false;
  std::unordered_set<std::string> visible;
  for (int i = 0; i < list.Count(); ++i) visible.insert(list.Strings(i));
  // Each field is compared as exact text against the std::to_string forms held in list.
  for (const std::string& uid : SplitFields(uidList, ","))
    if (!visible.count(uid)) return false;
  return true;
}

}  // namespace kuvo
